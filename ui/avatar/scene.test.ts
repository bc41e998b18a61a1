// @vitest-environment happy-dom
// The avatar view's framing and search maths, and its model loading against the generated
// built-in models served by a local HTTP server (the page's fetch resolves "/model.vrm" there).
// Drawing needs WebGL, which this environment lacks: the renderer is a recording stand-in, and
// the Chromium page test checks the real pixels.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  BoxGeometry,
  Box3,
  DoubleSide,
  Mesh,
  MeshBasicMaterial,
  MeshLambertMaterial,
  MeshStandardMaterial,
  Object3D,
  ShaderMaterial,
  Texture,
  Vector3,
  type Material,
} from "three";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { loadPageMarkup } from "../test-support";
import type { FrameStats } from "./frame-stats";
import type { ArmSettings } from "./motion/arms";
import { IDLE_FPS, WINDOW_VISIBILITY_EVENT, type PaceHost } from "./pacing";
import {
  AvatarView,
  FRAME_CAP_S,
  cacheBusted,
  cameraFit,
  fbxScale,
  findDefaultModel,
  isFbxAddress,
  lambertFor,
  startPacing,
  useLambertMaterials,
  viewSize,
  type AvatarViewDeps,
} from "./scene";

describe("address handling", () => {
  it.each([
    ["/model.vrm", 5, "/model.vrm?t=5"],
    ["asset://localhost/a%20b.vrm?x=1", 7, "asset://localhost/a%20b.vrm?x=1&t=7"],
  ])("cache-busts %s", (address, now, want) => {
    expect(cacheBusted(address, now)).toBe(want);
  });

  it.each([
    ["/a/model.fbx", true],
    ["/a/model.FBX", true],
    ["/a/model.vrm", false],
    ["/a/fbx.glb", false],
  ])("%s loads as FBX: %s", (address, fbx) => {
    expect(isFbxAddress(address)).toBe(fbx);
  });
});

describe("framing maths", () => {
  it.each([
    ["a 3-metre model", 3, 1.6 / 3],
    ["a 1.6-unit model", 1.6, 1],
    ["a flat model (height 0 counts as 1)", 0, 1.6],
    ["a tiny model (at least 0.01)", 0.001, 160],
  ])("FBX scale of %s", (_label, height, want) => {
    expect(fbxScale(height)).toBeCloseTo(want, 9);
  });

  it("fits the camera on the look point at the distance the box needs", () => {
    const box = new Box3(new Vector3(-0.3, 0, -0.1), new Vector3(0.3, 1.6, 0.1));
    const fit = cameraFit(box, new Vector3(0, 1.3, 0))!;
    // Extent: max(0.6, 0.65 * 1.6 = 1.04, 0.2).
    const distance = (1.04 / 2 / Math.tan((15 * Math.PI) / 180)) * 1.05;
    expect(fit.distance).toBeCloseTo(distance, 9);
    expect(fit.position.toArray()).toEqual([0, 1.3, distance]);
    expect(fit.near).toBeCloseTo(Math.max(0.01, distance / 100), 9);
    expect(fit.far).toBeCloseTo(distance * 100, 9);
  });

  it("without a look point aims at the box centre; a wide box sets the extent", () => {
    const box = new Box3(new Vector3(-2, 0, 0), new Vector3(2, 1, 1));
    const fit = cameraFit(box, null)!;
    expect(fit.target.toArray()).toEqual([0, 0.5, 0.5]);
    expect(fit.distance).toBeCloseTo((2 / Math.tan((15 * Math.PI) / 180)) * 1.05, 9);
    expect(cameraFit(new Box3(), null)).toBeNull();
  });

  it.each([
    ["zero width keeps one pixel", 0, 300, 1, { width: 1, height: 300, pixelRatio: 1 }],
    [
      "cut to whole pixels, ratio capped at 2",
      380.9,
      520.5,
      3,
      { width: 380, height: 520, pixelRatio: 2 },
    ],
    ["no ratio given counts as 1", 10, 10, undefined, { width: 10, height: 10, pixelRatio: 1 }],
  ])("view size: %s", (_label, w, h, dpr, want) => {
    expect(viewSize(w, h, dpr)).toEqual(want);
  });
});

describe("default model search", () => {
  type Answer = number | Error;
  const probe = (answers: Record<string, Answer>) => {
    const calls: [string, RequestInit][] = [];
    const fetchFn = (url: string, init: RequestInit) => {
      calls.push([url, init]);
      const a = answers[url] ?? 404;
      return a instanceof Error ? Promise.reject(a) : Promise.resolve({ status: a });
    };
    return { calls, fetchFn };
  };

  it.each([
    ["the first model answers 200", { "/model.vrm": 200 }, "/model.vrm", ["/model.vrm -> 200"]],
    [
      "404 goes on, 204 chooses",
      { "/ai.vrm": 204 },
      "/ai.vrm",
      ["/model.vrm -> 404", "/ai.vrm -> 204"],
    ],
    ["500 stops the search there", { "/model.vrm": 500 }, "/model.vrm", ["/model.vrm -> 500"]],
    [
      "a network error goes on",
      { "/model.vrm": new Error("offline"), "/model.fbx": 403 },
      "/model.fbx",
      ["/model.vrm -> error: offline", "/ai.vrm -> 404", "/model.fbx -> 403"],
    ],
    [
      "nothing found falls back to /model.vrm",
      {},
      "/model.vrm",
      ["/model.vrm -> 404", "/ai.vrm -> 404", "/model.fbx -> 404", "/ai.fbx -> 404"],
    ],
  ])("%s", async (_label, answers, path, checks) => {
    const { calls, fetchFn } = probe(answers);
    expect(await findDefaultModel(fetchFn)).toEqual({ path, checks });
    for (const [, init] of calls) expect(init).toEqual({ method: "HEAD", cache: "no-store" });
  });
});

// --- loading against real files ------------------------------------------------------------

/** A minimal ASCII FBX 7.4 file holding one box mesh of the given size, standing on y = 0. */
function asciiFbxBox(w: number, h: number, d: number): string {
  const x = w / 2;
  const z = d / 2;
  const corners = [
    [-x, 0, -z],
    [x, 0, -z],
    [x, h, -z],
    [-x, h, -z],
    [-x, 0, z],
    [x, 0, z],
    [x, h, z],
    [-x, h, z],
  ].flat();
  // Quads; the last index of each polygon is stored as -(i + 1).
  const faces = [
    [0, 3, 2, 1],
    [4, 5, 6, 7],
    [0, 1, 5, 4],
    [3, 7, 6, 2],
    [0, 4, 7, 3],
    [1, 2, 6, 5],
  ].flatMap(([a, b, c, e]) => [a, b, c, -(e! + 1)]);
  return [
    "; FBX 7.4.0 project file",
    "FBXHeaderExtension:  {",
    "\tFBXHeaderVersion: 1003",
    "\tFBXVersion: 7400",
    "}",
    "GlobalSettings:  {",
    "\tVersion: 1000",
    "\tProperties70:  {",
    '\t\tP: "UpAxis", "int", "Integer", "",1',
    '\t\tP: "UnitScaleFactor", "double", "Number", "",1',
    "\t}",
    "}",
    "Objects:  {",
    '\tGeometry: 1000, "Geometry::box", "Mesh" {',
    `\t\tVertices: *${corners.length} {`,
    `\t\t\ta: ${corners.join(",")}`,
    "\t\t}",
    `\t\tPolygonVertexIndex: *${faces.length} {`,
    `\t\t\ta: ${faces.join(",")}`,
    "\t\t}",
    "\t\tGeometryVersion: 124",
    "\t}",
    '\tModel: 2000, "Model::box", "Mesh" {',
    "\t\tVersion: 232",
    "\t\tProperties70:  {",
    "\t\t}",
    "\t}",
    '\tMaterial: 3000, "Material::clay", "" {',
    '\t\tShadingModel: "phong"',
    "\t\tProperties70:  {",
    '\t\t\tP: "DiffuseColor", "Color", "", "A",0.8,0.5,0.3',
    "\t\t}",
    "\t}",
    "}",
    "Connections:  {",
    '\tC: "OO",2000,0',
    '\tC: "OO",1000,2000',
    '\tC: "OO",3000,2000',
    "}",
    "",
  ].join("\n");
}

let server: Server;
let dir: string;
/** Status overrides per path (e.g. 500 for "/model.vrm"); cleared before each test. */
const overrides = new Map<string, number>();
const requests: string[] = [];

// Generating both models takes seconds on a busy machine, hence the long limit.
beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "pebblet-scene-"));
  // The generator is plain JavaScript outside the page's sources.
  const generator = "../../tools/avatar/generate.mjs";
  const { generate } = (await import(/* @vite-ignore */ generator)) as {
    generate(outDir: string): void;
  };
  generate(dir);
  const files: Record<string, Buffer | string> = {
    "/model.vrm": readFileSync(join(dir, "model.vrm")),
    "/ai.vrm": readFileSync(join(dir, "ai.vrm")),
    "/broken.vrm": "this is not a glTF file",
    "/plain.gltf": JSON.stringify({ asset: { version: "2.0" }, scenes: [{ nodes: [] }] }),
    "/tall.FBX": asciiFbxBox(0.5, 3, 0.4),
  };
  server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    requests.push(`${req.method} ${req.url}`);
    const status = overrides.get(path) ?? (files[path] !== undefined ? 200 : 404);
    res.writeHead(status, { "Access-Control-Allow-Origin": "*" });
    res.end(req.method === "HEAD" || status !== 200 ? undefined : files[path]);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  (window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM.setURL(
    `http://127.0.0.1:${port}/`,
  );
}, 60_000);

afterAll(() => {
  server.close();
  rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => {
  overrides.clear();
  requests.length = 0;
});

interface Harness {
  view: AvatarView;
  fallback: HTMLElement;
  deps: AvatarViewDeps;
  arms: ArmSettings;
  stored: { path: string | null };
  builtIn: ReturnType<typeof vi.fn>;
  render: ReturnType<typeof vi.fn>;
}

function harness(
  opts: { flip?: boolean; stored?: string; gaze?: { on: boolean }; economical?: boolean } = {},
): Harness {
  const fallback = document.createElement("div");
  const arms: ArmSettings = { relax: 1, forward: 0.18, outward: 0.22 };
  const stored = { path: opts.stored ?? null };
  const builtIn = vi.fn();
  const render = vi.fn();
  const deps: AvatarViewDeps = {
    flip: opts.flip ?? false,
    arms: () => arms,
    gazeFollow: () => opts.gaze?.on === true,
    storedModelPath: () => stored.path,
    forgetStoredModel: () => (stored.path = null),
    toAddress: (p) => p,
    onBuiltInModel: builtIn,
    now: () => 42,
    economical: opts.economical ?? false,
  };
  const renderer = { render, setSize: vi.fn(), setPixelRatio: vi.fn() };
  const view = new AvatarView(renderer, fallback, deps);
  return { view, fallback, deps, arms, stored, builtIn, render };
}

const shown = (el: HTMLElement): string | null =>
  el.classList.contains("hidden") ? null : el.textContent;

const materialsOf = (root: Object3D): Material[] => {
  const found: Material[] = [];
  root.traverse((o) => {
    const m = (o as Mesh).material;
    if ((o as Mesh).isMesh) found.push(...(Array.isArray(m) ? m : [m]));
  });
  return found;
};

describe("economical drawing", () => {
  it("lights non-metallic standard materials as Lambert, keeping what they show", () => {
    const texture = new Texture();
    const cases: { name: string; material: Material; lambert: boolean }[] = [
      {
        name: "plain",
        material: new MeshStandardMaterial({ color: 0x336699, metalness: 0, roughness: 0.8 }),
        lambert: true,
      },
      {
        name: "textured, vertex colours, double-sided, cut-out",
        material: new MeshStandardMaterial({
          map: texture,
          vertexColors: true,
          side: DoubleSide,
          alphaTest: 0.5,
          transparent: true,
          opacity: 0.9,
          emissive: 0x110000,
          metalness: 0,
        }),
        lambert: true,
      },
      { name: "metallic", material: new MeshStandardMaterial({ metalness: 0.6 }), lambert: false },
      {
        name: "metalness map",
        material: new MeshStandardMaterial({ metalness: 0, metalnessMap: texture }),
        lambert: false,
      },
      { name: "shader (MToon)", material: new ShaderMaterial(), lambert: false },
      { name: "already cheap", material: new MeshBasicMaterial(), lambert: false },
    ];
    for (const { name, material, lambert } of cases) {
      const twin = lambertFor(material);
      if (!lambert) {
        expect(twin, name).toBeNull();
        continue;
      }
      const m = material as MeshStandardMaterial;
      expect(twin, name).toBeInstanceOf(MeshLambertMaterial);
      expect(twin!.color.equals(m.color), name).toBe(true);
      expect(twin!.emissive.equals(m.emissive), name).toBe(true);
      expect(
        [
          twin!.map,
          twin!.vertexColors,
          twin!.side,
          twin!.alphaTest,
          twin!.transparent,
          twin!.opacity,
        ],
        name,
      ).toEqual([m.map, m.vertexColors, m.side, m.alphaTest, m.transparent, m.opacity]);
    }
  });

  it("swaps a material shared by several meshes once, and leaves the others", () => {
    const shared = new MeshStandardMaterial({ metalness: 0 });
    const metal = new MeshStandardMaterial({ metalness: 1 });
    const root = new Object3D();
    const a = new Mesh(new BoxGeometry(), shared);
    const b = new Mesh(new BoxGeometry(), [shared, metal]);
    root.add(a, b);
    const disposed = vi.fn();
    shared.addEventListener("dispose", disposed);
    useLambertMaterials(root);
    const twin = a.material as Material;
    expect(twin).toBeInstanceOf(MeshLambertMaterial);
    expect(b.material).toEqual([twin, metal]);
    expect(disposed).toHaveBeenCalledOnce();
  });

  it("draws three quarters of the pixels only when asked to draw cheaply", () => {
    for (const [economical, dpr, ratio] of [
      [false, 1, 1],
      [true, 1, 0.75],
      [true, 2, 1.5],
      [true, undefined, 0.75],
    ] as const) {
      const h = harness({ economical });
      const renderer = { render: vi.fn(), setSize: vi.fn(), setPixelRatio: vi.fn() };
      const view = new AvatarView(renderer, h.fallback, h.deps);
      view.resize(380, 520, dpr);
      expect(renderer.setPixelRatio).toHaveBeenLastCalledWith(ratio);
      expect(renderer.setSize).toHaveBeenLastCalledWith(380, 520, false);
    }
  });

  it("loads the built-in model with Lambert materials only when asked to draw cheaply", async () => {
    for (const economical of [false, true]) {
      const h = harness({ economical });
      await h.view.loadStartupModel();
      const kinds = materialsOf(h.view.currentVrm!.scene).map((m) => m.type);
      expect(kinds.length).toBeGreaterThan(0);
      expect(new Set(kinds)).toEqual(
        new Set([economical ? "MeshLambertMaterial" : "MeshStandardMaterial"]),
      );
    }
  });
});

describe("model loading", () => {
  it("loads the built-in model facing the camera, arms relaxed, framed on the head", async () => {
    const h = harness({ flip: false });
    await h.view.loadStartupModel();
    const vrm = h.view.currentVrm!;
    expect(vrm).toBeTruthy();
    expect(h.builtIn).toHaveBeenCalledOnce();
    expect(vrm.meta.metaVersion).toBe("0");
    expect(vrm.scene.rotation.y).toBeCloseTo(Math.PI, 9);
    expect(vrm.scene.position.toArray()).toEqual([0, 0, 0]);
    expect(shown(h.fallback)).toBeNull();
    expect(requests).toContain("HEAD /model.vrm");
    expect(requests).toContain("GET /model.vrm?t=42");
    const upper = vrm.humanoid.getNormalizedBoneNode("leftUpperArm")!;
    expect(upper.rotation.z).toBeCloseTo(0.75, 6);
    // Framed: the camera looks straight along -Z at a point a little below the head.
    const head = vrm.humanoid.getRawBoneNode("head")!.getWorldPosition(new Vector3());
    expect(h.view.lookPoint!.y).toBeLessThan(head.y);
    expect(h.view.camera.position.y).toBeCloseTo(h.view.lookPoint!.y, 9);
    expect(h.view.camera.position.z).toBeGreaterThan(0.5);
    // A frame moves the figure and draws.
    h.view.frameAt(1000);
    h.view.frameAt(1016);
    expect(h.render).toHaveBeenCalledTimes(2);
  });

  it("/model.vrm answering 500 stops the search; its failed load shows the no-model text", async () => {
    overrides.set("/model.vrm", 500);
    const h = harness();
    await h.view.loadDefaultModel();
    expect(h.view.hasModel).toBe(false);
    const text = shown(h.fallback)!;
    expect(text.split("\n").slice(0, 4)).toEqual([
      "モデルが見つかりません。次の場所に配置してください:",
      "- pebblet/public/model.vrm",
      "（または pebblet/public/ai.vrm / model.fbx / ai.fbx）",
      "",
    ]);
    expect(text.endsWith("チェック結果: /model.vrm -> 500")).toBe(true);
    expect(requests.filter((r) => r.startsWith("HEAD"))).toEqual(["HEAD /model.vrm"]);
  });

  it("a missing stored model is forgotten and the built-in one loads", async () => {
    const h = harness({ stored: "/gone/model.vrm" });
    await h.view.loadStartupModel();
    expect(h.stored.path).toBeNull();
    expect(h.view.currentVrm?.meta.metaVersion).toBe("0");
    expect(requests[0]).toBe("GET /gone/model.vrm?t=42");
  });

  it("a broken file shows the three-line error over the previous model", async () => {
    const h = harness();
    await h.view.loadDefaultModel();
    const before = h.view.currentVrm;
    await expect(h.view.loadModel("/broken.vrm")).rejects.toThrow();
    expect(h.view.currentVrm).toBe(before);
    const lines = shown(h.fallback)!.split("\n");
    expect(lines).toHaveLength(3);
    expect(lines[0]).toMatch(/^VRM読み込みに失敗しました: ./);
    expect(lines[1]).toBe("URL: /broken.vrm");
    expect(lines[2]).toBe("チェック結果: custom");
  });

  it("a glTF file without VRM data gives the not-a-VRM text", async () => {
    const h = harness();
    await expect(h.view.loadModel("/plain.gltf")).rejects.toThrow();
    expect(shown(h.fallback)).toBe("VRMの読み込みに失敗しました（VRMとして解釈できない）");
    expect(h.view.hasModel).toBe(false);
  });

  it("a missing .FBX file goes to the FBX loader and shows its two-line error", async () => {
    const h = harness();
    await expect(h.view.loadModel("/missing/model.FBX")).rejects.toThrow();
    expect(shown(h.fallback)!.split("\n")).toEqual([
      expect.stringMatching(/^FBX読み込みに失敗しました: ./) as string,
      "URL: /missing/model.FBX",
    ]);
  });

  it("a 3-metre FBX model named .FBX loads as FBX, scaled to 1.6 units, framed and still", async () => {
    const h = harness({ flip: true });
    await h.view.loadModel("/tall.FBX");
    const fbx = h.view.currentFbx!;
    expect(fbx).toBeTruthy();
    expect(h.view.currentVrm).toBeNull();
    expect(fbx.scale.x).toBeCloseTo(1.6 / 3, 9);
    const size = new Box3().setFromObject(fbx).getSize(new Vector3());
    expect(size.y).toBeCloseTo(1.6, 6);
    expect(fbx.rotation.y).toBeCloseTo(Math.PI, 9);
    expect(shown(h.fallback)).toBeNull();
    // Framed on the box centre.
    expect(h.view.camera.position.y).toBeCloseTo(0.8, 6);
    // The flip turns the FBX object; frames leave it still.
    h.view.setModelFlip(false);
    expect(fbx.rotation.y).toBe(0);
    const before = fbx.matrixWorld.clone();
    h.view.frameAt(1000);
    h.view.frameAt(1050);
    expect(fbx.matrixWorld.equals(before)).toBe(true);
  });

  it("a user model gets the automatic arm pose, faces by the flag and frees the old model", async () => {
    const h = harness();
    await h.view.loadDefaultModel();
    const old = h.view.currentVrm!;
    const disposed = vi.fn();
    old.scene.traverse((o) => {
      if (o instanceof Mesh) (o.geometry as { dispose(): void }).dispose = disposed;
    });
    h.view.setModelFlip(false);
    expect(old.scene.rotation.y).toBe(0);
    await h.view.loadModel("/ai.vrm");
    const vrm = h.view.currentVrm!;
    expect(vrm.meta.metaVersion).toBe("1");
    expect(vrm.scene.rotation.y).toBe(0);
    expect(h.view.motion.autoArm).toBe(true);
    expect(old.scene.parent).toBeNull();
    expect(disposed).toHaveBeenCalled();
    // The settle steps already lowered the arms: the upper arm points mostly down.
    const upper = vrm.humanoid.getNormalizedBoneNode("leftUpperArm")!;
    const lower = vrm.humanoid.getNormalizedBoneNode("leftLowerArm")!;
    const dir = lower
      .getWorldPosition(new Vector3())
      .sub(upper.getWorldPosition(new Vector3()))
      .normalize();
    expect(dir.y).toBeLessThan(-0.2);
    for (let i = 0; i < 240; i++) h.view.frameAt(1000 + i * 16);
    const settled = lower
      .getWorldPosition(new Vector3())
      .sub(upper.getWorldPosition(new Vector3()))
      .normalize();
    expect(settled.y).toBeLessThan(-0.9);
    // Outward: the figure's left (+X in a VRM 1.0 model facing +Z) hangs on its own side.
    expect(upper.getWorldPosition(new Vector3()).x).toBeGreaterThan(0);
    expect(settled.x).toBeGreaterThan(0);
  });

  it("resizing to zero width keeps a 1-pixel buffer, leaves the style alone and sets the aspect", () => {
    const fallback = document.createElement("div");
    const renderer = { render: vi.fn(), setSize: vi.fn(), setPixelRatio: vi.fn() };
    const view = new AvatarView(renderer, fallback, harness().deps);
    view.resize(0, 300, 3);
    expect(renderer.setPixelRatio).toHaveBeenLastCalledWith(2);
    expect(renderer.setSize).toHaveBeenLastCalledWith(1, 300, false);
    expect(view.camera.aspect).toBeCloseTo(1 / 300, 12);
  });

  it("turning with no model only changes the flag, which the next load uses", async () => {
    const h = harness({ flip: false });
    h.view.setModelFlip(true);
    await h.view.loadModel("/ai.vrm");
    expect(h.view.currentVrm!.scene.rotation.y).toBeCloseTo(Math.PI, 9);
  });
});

// --- frame pacing of a loaded view ---------------------------------------------------------

describe("frame pacing", () => {
  const VSYNC_MS = 1000 / 60;
  /** Timers and a 60 Hz vsync on vitest's fake clock. */
  const fakeHost: PaceHost = {
    now: () => Date.now(),
    setTimeout: (cb, ms) => setTimeout(cb, ms) as unknown as number,
    clearTimeout: (h) => clearTimeout(h),
    requestFrame: (cb) => {
      const now = Date.now();
      const wait = Math.ceil((now + 1) / VSYNC_MS) * VSYNC_MS - now;
      return setTimeout(() => cb(Date.now()), wait) as unknown as number;
    },
    cancelFrame: (h) => clearTimeout(h),
  };
  let visibility: DocumentVisibilityState = "visible";
  const gaze = { on: false };
  let h: Harness;

  beforeAll(() => {
    Object.defineProperty(document, "visibilityState", {
      configurable: true,
      get: () => visibility,
    });
  });
  afterAll(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  beforeEach(async () => {
    loadPageMarkup();
    visibility = "visible";
    gaze.on = false;
    h = harness({ gaze });
    await h.view.loadDefaultModel(); // real timers: the file comes from the local server
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(10_000);
    startPacing(document, h.view, fakeHost);
    vi.advanceTimersByTime(500); // the first frames after the load
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  /** Renders during `ms` of simulated time, running `during` every 50 ms. */
  const count = async (ms = 1000, during: () => void = () => undefined): Promise<number> => {
    await Promise.resolve(); // observers of the markup report in a microtask
    const before = h.render.mock.calls.length;
    for (let t = 0; t < ms; t += 50) {
      during();
      vi.advanceTimersByTime(Math.min(50, ms - t));
    }
    return h.render.mock.calls.length - before;
  };
  const $ = (id: string): HTMLElement => document.getElementById(id)!;
  const pointer = (x: number): void =>
    h.view.pointerMoved(x, 100, { left: 0, top: 0, width: 380, height: 520 } as DOMRect);
  let px = 0;

  type Row = [string, () => void, "full" | "idle" | "stopped", (() => void)?];
  it.each<Row>([
    ["at rest", () => undefined, "idle"],
    ["a reply speaking", () => h.view.setSpeaking(true), "full"],
    ["an expression easing in", () => h.view.setEmotion("surprised"), "full"],
    [
      "the pointer moving with gaze following on",
      () => (gaze.on = true),
      "full",
      () => pointer((px += 7)),
    ],
    [
      "the pointer moving with gaze following off",
      () => undefined,
      "idle",
      () => pointer((px += 7)),
    ],
    ["the avatar hidden", () => $("app").classList.add("hide-vrm"), "stopped"],
    [
      "the settings overlay open",
      () => $("settings-overlay").classList.remove("hidden"),
      "stopped",
    ],
    ["the account overlay open", () => $("auth-overlay").classList.remove("hidden"), "stopped"],
    [
      "minimised (document hidden)",
      () => {
        visibility = "hidden";
        document.dispatchEvent(new Event("visibilitychange"));
      },
      "stopped",
    ],
    [
      "the window covered by others",
      () =>
        window.dispatchEvent(
          new CustomEvent(WINDOW_VISIBILITY_EVENT, { detail: { obscured: true } }),
        ),
      "stopped",
    ],
    [
      "hidden while a reply speaks",
      () => {
        h.view.setSpeaking(true);
        $("app").classList.add("hide-vrm");
      },
      "stopped",
    ],
  ])("%s: %s", async (_label, act, mode, during) => {
    act();
    const drawn = await count(1000, during);
    expect(h.view.pacingMode).toBe(mode);
    if (mode === "full") expect(drawn).toBeGreaterThanOrEqual(58);
    else if (mode === "idle") expect(drawn).toBeLessThanOrEqual(IDLE_FPS + 1);
    else expect(drawn).toBe(0);
    if (mode === "idle") expect(drawn).toBeGreaterThanOrEqual(IDLE_FPS - 1);
    if (mode === "stopped") expect(vi.getTimerCount()).toBe(0);
  });

  it.each<[string, () => void, () => void]>([
    [
      "the eye button",
      () => $("app").classList.add("hide-vrm"),
      () => $("app").classList.remove("hide-vrm"),
    ],
    [
      "an overlay",
      () => $("settings-overlay").classList.remove("hidden"),
      () => $("settings-overlay").classList.add("hidden"),
    ],
    [
      "the window's cover",
      () =>
        window.dispatchEvent(
          new CustomEvent(WINDOW_VISIBILITY_EVENT, { detail: { obscured: true } }),
        ),
      () =>
        window.dispatchEvent(
          new CustomEvent(WINDOW_VISIBILITY_EVENT, { detail: { obscured: false } }),
        ),
    ],
    [
      "minimising",
      () => {
        visibility = "hidden";
        document.dispatchEvent(new Event("visibilitychange"));
      },
      () => {
        visibility = "visible";
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("drawing resumes at once when %s ends, the motion not leaping", async (_label, hide, show) => {
    h.view.setSpeaking(true);
    hide();
    expect(await count(60_000)).toBe(0);
    const before = h.view.elapsedSeconds;
    show();
    expect(await count(VSYNC_MS + 1)).toBe(1);
    expect(await count(1000)).toBeGreaterThanOrEqual(58);
    // A minute passed unseen: the motion moved by at most one capped step plus the second.
    expect(h.view.elapsedSeconds - before).toBeLessThanOrEqual(FRAME_CAP_S + 1 + 1e-9);
  });

  it("the opt-in frame record counts drawn frames only and shows the mode", async () => {
    const g = globalThis as { __pebbletMeasureFrames?: boolean; __pebbletFrameStats?: FrameStats };
    g.__pebbletMeasureFrames = true;
    try {
      const drawn = await count(1000);
      const stats = g.__pebbletFrameStats!;
      expect(stats.frames).toBe(drawn);
      expect(stats.mode).toBe("idle");
      expect(stats.avatar).toBe(h.view);
      $("app").classList.add("hide-vrm");
      await count(2000);
      expect(stats.frames).toBe(drawn);
      expect(stats.mode).toBe("stopped");
      h.view.setSpeaking(true);
      $("app").classList.remove("hide-vrm");
      await count(100);
      expect(stats.mode).toBe("full");
    } finally {
      delete g.__pebbletMeasureFrames;
      delete g.__pebbletFrameStats;
    }
  });

  it("a model load draws at the full rate until it ends, then idle", async () => {
    const loading = h.view.loadModel("/ai.vrm");
    expect(await count(500)).toBeGreaterThanOrEqual(28);
    expect(h.view.pacingMode).toBe("full");
    vi.useRealTimers();
    await loading;
    // The timers pending when the clock went real are gone; a new pacer takes over.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    startPacing(document, h.view, fakeHost);
    await count(4000); // the user model's arms settle
    expect(await count(1000)).toBeLessThanOrEqual(IDLE_FPS + 1);
    expect(h.view.pacingMode).toBe("idle");
  });

  it("a still FBX model is drawn once after each change and not in between", async () => {
    vi.useRealTimers();
    await h.view.loadModel("/tall.FBX");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    startPacing(document, h.view, fakeHost);
    expect(await count(1000)).toBe(1);
    expect(await count(2000)).toBe(0);
    expect(h.view.pacingMode).toBe("stopped");
    h.view.setModelFlip(true);
    expect(await count(1000)).toBe(1);
    $("app").classList.add("hide-vrm");
    await count(1000);
    $("app").classList.remove("hide-vrm");
    expect(await count(1000)).toBe(1);
  });

  it("a reply ends: full rate while the mouth closes, then back to idle", async () => {
    h.view.setSpeaking(true);
    h.view.setMouth(0.5);
    await count(500);
    h.view.setSpeaking(false);
    h.view.setMouth(0);
    expect(h.view.pacingMode).toBe("full");
    await count(1000);
    expect(h.view.motion.mouthLevel).toBeLessThan(1e-3);
    expect(h.view.pacingMode).toBe("idle");
  });
});
