import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { VAD_ASSET_DIR, VAD_ASSET_FILES } from "./ui/voice/vad-assets";

// Paths are absolute because Vite resolves a relative outDir against `root` (ui/), while
// `npm run build` should leave the page in dist/ at the repository root. The CMake build
// overrides the output directory with --outDir.
const repoRoot = fileURLToPath(new URL(".", import.meta.url));
const fromRoot = (p: string): string => fileURLToPath(new URL(p, import.meta.url));

/**
 * The voice detector's model, audio worklet and WebAssembly runtime, copied out of their npm
 * packages to /vad/ at the page's origin: in the build output (and so compiled into the program)
 * and on the development server. The library finds them there by path, so they keep their names.
 */
function vadAssets(): Plugin {
  const files = new Map(
    VAD_ASSET_FILES.map(([pkg, name]) => [
      `${VAD_ASSET_DIR}/${name}`,
      fromRoot(`./node_modules/${pkg}/dist/${name}`),
    ]),
  );
  const types: Record<string, string> = {
    ".js": "text/javascript",
    ".mjs": "text/javascript",
    ".wasm": "application/wasm",
  };
  return {
    name: "pebblet-vad-assets",
    generateBundle() {
      for (const [fileName, source] of files) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(source) });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? "").split("?")[0]?.replace(/^\//, "") ?? "";
        const source = files.get(path);
        if (!source) {
          next();
          return;
        }
        const ext = /\.[a-z]+$/.exec(path)?.[0] ?? "";
        res.setHeader("Content-Type", types[ext] ?? "application/octet-stream");
        res.end(readFileSync(source));
      });
    },
  };
}

export default defineConfig({
  plugins: [vadAssets()],
  root: fromRoot("./ui"),
  // model.vrm, ai.vrm and icon.png are served at the page's origin ("/model.vrm", ...). The CMake
  // build generates them (tools/avatar) and passes their folder in PEBBLET_PUBLIC_DIR.
  publicDir: process.env.PEBBLET_PUBLIC_DIR || fromRoot("./public"),
  // VITE_DEFAULT_* come from the environment (the CMake build sets them); .env files, if any,
  // are read from the repository root rather than from ui/.
  envDir: repoRoot,
  base: "/",
  // Vite's and Vitest's caches stay out of ui/, whose files the CMake build watches.
  cacheDir: fromRoot("./node_modules/.vite"),
  clearScreen: false,
  build: {
    outDir: fromRoot("./dist"),
    emptyOutDir: true,
    assetsDir: "assets",
    // The host serves every file from memory; inlining small assets as data: URLs would only
    // make the script bigger.
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    // The entry stays small; the avatar's chunk (three.js, three-vrm, the FBX loader) is loaded
    // after start-up and is about 830 kB on its own.
    chunkSizeWarningLimit: 1000,
  },
  test: {
    include: ["**/*.test.ts"],
    environment: "node",
  },
});
