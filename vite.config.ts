import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Paths are absolute because Vite resolves a relative outDir against `root` (ui/), while
// `npm run build` should leave the page in dist/ at the repository root. The CMake build
// overrides the output directory with --outDir.
const repoRoot = fileURLToPath(new URL(".", import.meta.url));
const fromRoot = (p: string): string => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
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
