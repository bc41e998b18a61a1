// The avatar view: a transparent WebGL canvas behind the chat controls holding one model at a
// time (a VRM avatar through three-vrm, or a still FBX model), the lights and camera that frame
// it, the paced render loop that moves and draws it (pacing.ts decides how often), and a small
// text box that says what went wrong when no model can be shown. The page loads this module (and
// three.js with it) lazily, after its start-up.
import { VRMLoaderPlugin, VRMUtils, type VRM } from "@pixiv/three-vrm";
import {
  AmbientLight,
  Box3,
  ColorManagement,
  DirectionalLight,
  HemisphereLight,
  MathUtils,
  MeshLambertMaterial,
  type Material,
  type Mesh,
  type MeshStandardMaterial,
  NoToneMapping,
  Object3D,
  PerspectiveCamera,
  PointLight,
  Scene,
  SRGBColorSpace,
  Vector3,
  WebGLRenderer,
} from "three";
import { FBXLoader } from "three/examples/jsm/loaders/FBXLoader.js";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import type { AvatarController, Phoneme, ScreenBox } from "./controller";
import type { Emotion } from "../chat/emotion";
import { frameStats } from "./frame-stats";
import {
  AvatarSight,
  FramePacer,
  POINTER_FULL_MS,
  RESIZE_FULL_MS,
  browserPaceHost,
  paceMode,
  type PaceHost,
  type PaceInputs,
  type PaceMode,
  type SightInputs,
} from "./pacing";
import type { ArmSettings } from "./motion/arms";
import { pointerTarget } from "./motion/gaze";
import { AvatarMotion } from "./motion/motion";

export const FOV_DEG = 30;
/**
 * The longest step one frame advances the motion by. Above the idle frame interval, so that the
 * idle rate moves everything at its real speed; after a long pause (hidden, covered) the first
 * frame moves at most this far instead of leaping.
 */
export const FRAME_CAP_S = 0.25;
export const FBX_HEIGHT = 1.6;
/** Share of the display's pixel ratio drawn when drawing cheaply (on the CPU). */
export const ECONOMICAL_PIXEL_SCALE = 0.75;
/** Page-relative paths of the built-in models, probed in this order. */
export const DEFAULT_CANDIDATES = ["/model.vrm", "/ai.vrm", "/model.fbx", "/ai.fbx"] as const;

export const TEXT = {
  loading: "モデル読み込み中…",
  webgl: "WebGL初期化に失敗しました: ",
  notVrm: "VRMの読み込みに失敗しました（VRMとして解釈できない）",
  vrmFailed: "VRM読み込みに失敗しました: ",
  fbxFailed: "FBX読み込みに失敗しました: ",
  url: "URL: ",
  checks: "チェック結果: ",
  noModel: [
    "モデルが見つかりません。次の場所に配置してください:",
    "- pebblet/public/model.vrm",
    "（または pebblet/public/ai.vrm / model.fbx / ai.fbx）",
    "",
  ],
} as const;

/** What the rest of the page supplies to the view. */
export interface AvatarViewDeps {
  /** The model facing when the view is created. */
  flip: boolean;
  arms: () => ArmSettings;
  gazeFollow: () => boolean;
  /** The stored path of a model the user chose earlier, if any. */
  storedModelPath: () => string | null;
  forgetStoredModel: () => void;
  /** Turns a stored file path into an address the web view may load. */
  toAddress: (path: string) => string;
  /** The built-in model is about to load: facing on and arm relax 1, with their controls. */
  onBuiltInModel: () => void;
  /**
   * Draw cheaply: WebGL runs on the CPU here (no GPU), where 4x multisampling, physically based
   * shading and the number of pixels cost most of each frame. Edges are then drawn without
   * multisampling, at three quarters of the resolution, and non-metallic standard materials are
   * lit as Lambert surfaces, which look nearly the same.
   */
  economical?: boolean;
  fetch?: (url: string, init: RequestInit) => Promise<{ status: number }>;
  now?: () => number;
  random?: () => number;
}

const errorText = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === "string" ? e : String(e);

/** The address with a "t=" parameter so that no cached copy of the file is used. */
export function cacheBusted(address: string, nowMs: number): string {
  return `${address}${address.includes("?") ? "&" : "?"}t=${nowMs}`;
}

export const isFbxAddress = (address: string): boolean => address.toLowerCase().endsWith(".fbx");

/** Uniform scale that makes a model of the given height 1.6 units tall. */
export function fbxScale(height: number): number {
  const h = Number.isFinite(height) && height !== 0 ? height : 1;
  return FBX_HEIGHT / Math.max(0.01, h);
}

export interface CameraFit {
  target: Vector3;
  position: Vector3;
  distance: number;
  near: number;
  far: number;
}

/** Where the camera goes to frame a box, looking at `look` (or the box centre). */
export function cameraFit(box: Box3, look: Vector3 | null, fovDeg = FOV_DEG): CameraFit | null {
  if (box.isEmpty()) return null;
  const size = box.getSize(new Vector3());
  const target = look ? look.clone() : box.getCenter(new Vector3());
  const extent = Math.max(size.x, size.y * 0.65, size.z);
  const distance = (extent / 2 / Math.tan(MathUtils.degToRad(fovDeg) / 2)) * 1.05;
  return {
    target,
    position: new Vector3(target.x, target.y, target.z + distance),
    distance,
    near: Math.max(0.01, distance / 100),
    far: distance * 100,
  };
}

/**
 * Probes the built-in model paths with HEAD requests. A 2xx or any status but 404 chooses the
 * path; 404 and network errors go on to the next one.
 */
export async function findDefaultModel(
  fetchFn: (url: string, init: RequestInit) => Promise<{ status: number }>,
): Promise<{ path: string; checks: string[] }> {
  const checks: string[] = [];
  for (const path of DEFAULT_CANDIDATES) {
    let status: number;
    try {
      status = (await fetchFn(path, { method: "HEAD", cache: "no-store" })).status;
    } catch (e) {
      checks.push(`${path} -> error: ${errorText(e)}`);
      continue;
    }
    checks.push(`${path} -> ${status}`);
    if (status !== 404) return { path, checks };
  }
  return { path: DEFAULT_CANDIDATES[0], checks };
}

const isStandard = (m: Material): m is MeshStandardMaterial =>
  (m as MeshStandardMaterial).isMeshStandardMaterial === true;

/** A Lambert material with what a non-metallic standard material shows; null for anything else. */
export function lambertFor(material: Material): MeshLambertMaterial | null {
  if (!isStandard(material) || material.metalness !== 0 || material.metalnessMap) return null;
  const m = material;
  const lambert = new MeshLambertMaterial({
    name: m.name,
    color: m.color,
    map: m.map,
    vertexColors: m.vertexColors,
    emissive: m.emissive,
    emissiveMap: m.emissiveMap,
    emissiveIntensity: m.emissiveIntensity,
    normalMap: m.normalMap,
    normalScale: m.normalScale,
    aoMap: m.aoMap,
    aoMapIntensity: m.aoMapIntensity,
    alphaMap: m.alphaMap,
    alphaTest: m.alphaTest,
    transparent: m.transparent,
    opacity: m.opacity,
    side: m.side,
    depthWrite: m.depthWrite,
    depthTest: m.depthTest,
    flatShading: m.flatShading,
  });
  lambert.userData = m.userData;
  return lambert;
}

/** Replaces every non-metallic standard material below `root` by its Lambert twin. */
export function useLambertMaterials(root: Object3D): void {
  const replaced = new Map<Material, Material>();
  const swap = (m: Material): Material => {
    let twin = replaced.get(m);
    if (twin === undefined) {
      twin = lambertFor(m) ?? m;
      replaced.set(m, twin);
    }
    return twin;
  };
  root.traverse((object) => {
    const mesh = object as Mesh;
    if (!mesh.isMesh) return;
    mesh.material = Array.isArray(mesh.material) ? mesh.material.map(swap) : swap(mesh.material);
  });
  // The textures live on in the twins; only the old materials' programs go.
  for (const [old, twin] of replaced) if (old !== twin) old.dispose();
}

/**
 * How much wider than its framed box (a share of the box's size on each side) the model's drawn
 * area is taken to be: the idle sway, the relaxed arms and the head following the pointer move it
 * a little within that box.
 */
export const MOTION_MARGIN = 0.06;

/** The drawing-buffer size for a root element of the given CSS size. */
export function viewSize(
  width: number,
  height: number,
  devicePixelRatio: number | undefined,
): { width: number; height: number; pixelRatio: number } {
  return {
    width: Math.max(1, Math.floor(Number.isFinite(width) ? width : 0)),
    height: Math.max(1, Math.floor(Number.isFinite(height) ? height : 0)),
    pixelRatio: Math.min(devicePixelRatio || 1, 2),
  };
}

/** What a load of one file is told: the user-model flag comes from its check list. */
const isUserLoad = (checks: readonly string[]): boolean =>
  checks.some((c) => c.startsWith("custom"));

export class AvatarView implements AvatarController {
  readonly scene = new Scene();
  readonly camera = new PerspectiveCamera(FOV_DEG, 1, 0.1, 50);
  readonly motion: AvatarMotion;
  /** The timestamp of the last frame (milliseconds), and the motion's own clock (seconds). */
  private lastFrameMs: number | null = null;
  private elapsed = 0;
  /** Model loads in progress. */
  private loads = 0;
  /** Until when (page clock, milliseconds) a resize or a pointer move keeps the full rate. */
  private resizeUntil = -Infinity;
  private pointerUntil = -Infinity;
  /** The page clock (milliseconds) that times the short full-rate spells; the pacer's. */
  clock: () => number = () => performance.now();
  /** Told of every change that may need a frame sooner (the pacer's wake). */
  onActivity: () => void = () => undefined;
  /** A change not drawn yet (cleared by the next frame). */
  private redraw = false;
  /** The current pacing mode, for the frame statistics. */
  pacingMode: PaceMode = "stopped";
  private readonly key = new DirectionalLight(0xffffff, 1.15);
  private readonly fill = new DirectionalLight(0xffffff, 0.55);
  private readonly point = new PointLight(0xffffff, 0.9, 6);
  private vrm: VRM | null = null;
  private fbx: Object3D | null = null;
  private userModel = false;
  private flip: boolean;
  /** The point the camera framed on the current VRM, if any. */
  lookPoint: Vector3 | null = null;
  /** The current model's box in the world when it was framed (null without a model). */
  private modelBox: Box3 | null = null;
  /** The view's size in CSS pixels, as last resized. */
  private cssSize = { width: 1, height: 1 };
  private readonly now: () => number;
  private readonly fetchFn: NonNullable<AvatarViewDeps["fetch"]>;

  constructor(
    private readonly renderer: Pick<WebGLRenderer, "render" | "setSize" | "setPixelRatio">,
    private readonly fallback: HTMLElement,
    private readonly deps: AvatarViewDeps,
  ) {
    this.flip = deps.flip;
    this.now = deps.now ?? Date.now;
    this.fetchFn = deps.fetch ?? ((url, init) => fetch(url, init));
    this.motion = new AvatarMotion({
      random: deps.random,
      arms: deps.arms,
      gazeFollow: deps.gazeFollow,
    });
    this.camera.position.set(0, 1.35, 2.2);
    this.camera.lookAt(0, 1.1, 0);

    this.scene.add(new HemisphereLight(0xffffff, 0x4a5a80, 0.9));
    this.scene.add(new AmbientLight(0xffffff, 0.75));
    this.key.position.set(1.5, 2.2, 1.8);
    this.fill.position.set(-1.8, 1.4, 1.2);
    this.point.position.set(0, 1.6, 2.2);
    this.scene.add(this.key, this.key.target, this.fill, this.fill.target, this.point);
  }

  get currentVrm(): VRM | null {
    return this.vrm;
  }

  get currentFbx(): Object3D | null {
    return this.fbx;
  }

  /** The motion's clock: seconds of motion so far (each frame's step is capped). */
  get elapsedSeconds(): number {
    return this.elapsed;
  }

  get hasModel(): boolean {
    return this.vrm !== null || this.fbx !== null;
  }

  showText(text: string): void {
    this.fallback.textContent = text;
    this.fallback.classList.remove("hidden");
  }

  hideText(): void {
    this.fallback.classList.add("hidden");
  }

  // --- controller --------------------------------------------------------------------------

  setSpeaking(speaking: boolean): void {
    const differs = speaking !== this.motion.speaking;
    this.motion.setSpeaking(speaking);
    if (differs) this.changed();
  }

  setListening(listening: boolean): void {
    const differs = listening !== this.motion.listening;
    this.motion.setListening(listening);
    if (differs) this.changed();
  }

  setMouth(value: number): void {
    this.motion.setMouth(value);
  }

  setPhoneme(phoneme: Phoneme): void {
    this.motion.setPhoneme(phoneme);
  }

  setEmotion(emotion: Emotion): void {
    this.motion.setEmotion(emotion);
    this.changed();
  }

  async loadModel(url: string): Promise<void> {
    this.showText(TEXT.loading);
    const error = await this.loadByAddress(url, ["custom"]);
    if (error !== null) throw new Error(error);
  }

  async loadDefaultModel(): Promise<void> {
    this.setModelFlip(true);
    this.deps.onBuiltInModel();
    const { path, checks } = await findDefaultModel(this.fetchFn);
    await this.loadByAddress(path, checks);
    if (!this.hasModel)
      this.showText([...TEXT.noModel, TEXT.checks + checks.join(" / ")].join("\n"));
  }

  setModelFlip(flipped: boolean): void {
    this.flip = flipped;
    const root = this.vrm?.scene ?? this.fbx;
    if (root) root.rotation.y = flipped ? Math.PI : 0;
    this.changed();
  }

  refreshRelaxPose(): void {
    if (this.vrm) this.motion.setupRelaxPose(this.vrm, this.userModel);
    this.changed();
  }

  // --- loading -----------------------------------------------------------------------------

  /** The model stored from an earlier choice, else (or when it fails) the built-in one. */
  async loadStartupModel(): Promise<void> {
    const stored = this.deps.storedModelPath();
    if (stored) {
      let address = stored;
      try {
        address = this.deps.toAddress(stored);
      } catch {
        // Without a usable conversion the path itself is tried; its error then shows.
      }
      await this.loadByAddress(address, [`custom: ${stored}`]);
      if (this.hasModel) return;
      this.deps.forgetStoredModel();
    }
    await this.loadDefaultModel();
  }

  /** Loads one file; resolves to null on success or the error text shown. */
  async loadByAddress(address: string, checks: readonly string[]): Promise<string | null> {
    this.userModel = isUserLoad(checks);
    this.motion.autoArm = false;
    const request = cacheBusted(address, this.now());
    this.loads += 1;
    this.changed();
    try {
      return await (isFbxAddress(address)
        ? this.loadFbx(request, address)
        : this.loadVrm(request, address, checks));
    } finally {
      this.loads -= 1;
      this.changed();
    }
  }

  private async loadVrm(
    request: string,
    address: string,
    checks: readonly string[],
  ): Promise<string | null> {
    let vrm: VRM;
    try {
      const loader = new GLTFLoader();
      loader.register((parser) => new VRMLoaderPlugin(parser));
      const gltf = await loader.loadAsync(request);
      const loaded = (gltf.userData as { vrm?: VRM }).vrm;
      if (!loaded) {
        VRMUtils.deepDispose(gltf.scene);
        this.showText(TEXT.notVrm);
        return TEXT.notVrm;
      }
      vrm = loaded;
      VRMUtils.removeUnnecessaryVertices(vrm.scene);
      VRMUtils.combineSkeletons(vrm.scene);
      if (this.deps.economical === true) useLambertMaterials(vrm.scene);
    } catch (e) {
      const text = [
        TEXT.vrmFailed + errorText(e),
        TEXT.url + address,
        TEXT.checks + checks.join(" / "),
      ].join("\n");
      this.showText(text);
      return text;
    }

    this.removeModel();
    this.vrm = vrm;
    vrm.scene.position.set(0, 0, 0);
    vrm.scene.rotation.y = this.flip ? Math.PI : 0;
    this.scene.add(vrm.scene);

    this.motion.setupRelaxPose(vrm, this.userModel);
    if (this.userModel) {
      this.motion.autoArm = true;
      for (let i = 0; i < 3; i++) this.motion.autoArmStep(vrm, 1 / 60, this.camera);
    }
    this.motion.attach(vrm);

    try {
      vrm.scene.updateMatrixWorld(true);
      const box = new Box3().setFromObject(vrm.scene);
      const humanoid = vrm.humanoid;
      const head = humanoid.getNormalizedBoneNode("head")
        ? (humanoid.getRawBoneNode("head") ?? humanoid.getNormalizedBoneNode("head"))
        : null;
      const look = head ? head.getWorldPosition(new Vector3()) : box.getCenter(new Vector3());
      look.y -= box.getSize(new Vector3()).y * 0.08;
      this.lookPoint = look;
      this.frame(box, look);
      this.modelBox = box;
    } catch {
      // A model that cannot be framed is still shown from the last camera position.
    }
    this.hideText();
    return null;
  }

  private async loadFbx(request: string, address: string): Promise<string | null> {
    let object: Object3D;
    try {
      object = await new FBXLoader().loadAsync(request);
    } catch (e) {
      const text = [TEXT.fbxFailed + errorText(e), TEXT.url + address].join("\n");
      this.showText(text);
      return text;
    }
    this.removeModel();
    this.fbx = object;
    object.position.set(0, 0, 0);
    object.rotation.y = this.flip ? Math.PI : 0;
    try {
      object.updateMatrixWorld(true);
      const height = new Box3().setFromObject(object).getSize(new Vector3()).y;
      object.scale.setScalar(fbxScale(height));
      this.scene.add(object);
      object.updateMatrixWorld(true);
      const box = new Box3().setFromObject(object);
      this.frame(box, null);
      this.modelBox = box;
    } catch {
      // Shown unscaled or unframed rather than not at all.
    }
    if (!object.parent) this.scene.add(object);
    this.hideText();
    return null;
  }

  /** Takes the current model out of the scene and releases its GPU resources. */
  private removeModel(): void {
    const old = this.vrm?.scene ?? this.fbx;
    this.vrm = null;
    this.fbx = null;
    this.lookPoint = null;
    this.modelBox = null;
    this.motion.detach();
    if (!old) return;
    this.scene.remove(old);
    // The page runs for days: geometries, materials and textures of replaced models must go.
    VRMUtils.deepDispose(old);
  }

  /** Points the camera and the lights at the box (camera fit). */
  frame(box: Box3, look: Vector3 | null): void {
    const fit = cameraFit(box, look);
    if (!fit) return;
    const { target, distance } = fit;
    this.camera.position.copy(fit.position);
    this.camera.near = fit.near;
    this.camera.far = fit.far;
    this.camera.updateProjectionMatrix();
    this.camera.lookAt(target);
    this.key.target.position.copy(target);
    this.key.position.set(target.x + 1.4, target.y + 2, target.z + 1.6);
    this.fill.target.position.copy(target);
    this.fill.position.set(target.x - 1.6, target.y + 1.3, target.z + 1.2);
    this.point.position.set(target.x, target.y + 0.35, target.z + 0.6 * distance);
  }

  // --- size, pointer and frames --------------------------------------------------------------

  resize(width: number, height: number, devicePixelRatio: number | undefined): void {
    this.resizeUntil = this.clock() + RESIZE_FULL_MS;
    const size = viewSize(width, height, devicePixelRatio);
    // Drawing on the CPU, fewer pixels are shaded; the compositor scales the picture up, which
    // also softens the edges drawn without multisampling.
    const scale = this.deps.economical === true ? ECONOMICAL_PIXEL_SCALE : 1;
    this.renderer.setPixelRatio(size.pixelRatio * scale);
    // false: the canvas's style keeps it filling the avatar layer.
    this.renderer.setSize(size.width, size.height, false);
    this.cssSize = { width: size.width, height: size.height };
    this.camera.aspect = size.width / size.height;
    this.camera.updateProjectionMatrix();
    this.changed();
  }

  /**
   * Where the model is drawn, in CSS pixels from the view's top left corner: its framed box as
   * the camera projects it, widened by MOTION_MARGIN for the sway, the arms and the head's turns
   * that move it within, and cut to the view. Null without a model (or one that was not framed).
   */
  screenBounds(): ScreenBox | null {
    const box = this.modelBox;
    if (!box || box.isEmpty()) return null;
    this.camera.updateMatrixWorld();
    const { width, height } = this.cssSize;
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    const corner = new Vector3();
    for (let i = 0; i < 8; i++) {
      corner.set(
        i & 1 ? box.max.x : box.min.x,
        i & 2 ? box.max.y : box.min.y,
        i & 4 ? box.max.z : box.min.z,
      );
      corner.project(this.camera);
      const x = ((corner.x + 1) / 2) * width;
      const y = ((1 - corner.y) / 2) * height;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
    const marginX = (right - left) * MOTION_MARGIN;
    const marginY = (bottom - top) * MOTION_MARGIN;
    left = Math.max(0, left - marginX);
    top = Math.max(0, top - marginY);
    right = Math.min(width, right + marginX);
    bottom = Math.min(height, bottom + marginY);
    if (!(right > left && bottom > top)) return null;
    return { x: left, y: top, width: right - left, height: bottom - top };
  }

  pointerMoved(clientX: number, clientY: number, rect: DOMRect): void {
    const p = pointerTarget(clientX, clientY, rect);
    this.motion.setPointerTarget(p.x, p.y);
    // Only eyes that follow the pointer need the full rate; otherwise it changes nothing drawn.
    if (this.deps.gazeFollow()) {
      this.pointerUntil = this.clock() + POINTER_FULL_MS;
      this.changed();
    }
  }

  /** Marks a change to draw and wakes the pacing. */
  changed(): void {
    this.redraw = true;
    this.onActivity();
  }

  /** The view's part of the pacing inputs, at page time `nowMs`. */
  paceState(nowMs: number): Omit<PaceInputs, keyof SightInputs> {
    return {
      hasModel: this.hasModel,
      animated: this.vrm !== null,
      redraw: this.redraw,
      loading: this.loads > 0,
      resizing: nowMs < this.resizeUntil,
      speaking: this.motion.speaking,
      settling: this.vrm !== null && this.motion.settling,
      pointerMoving: nowMs < this.pointerUntil && this.deps.gazeFollow(),
    };
  }

  /** One animation frame at `timestamp` (milliseconds, as requestAnimationFrame gives). */
  frameAt(timestamp: number = performance.now()): void {
    const last = this.lastFrameMs;
    this.lastFrameMs = timestamp;
    this.redraw = false;
    // Capped: after a pause the motion carries on from where it was instead of leaping.
    const dt = last === null ? 0 : Math.min(Math.max(0, (timestamp - last) / 1000), FRAME_CAP_S);
    this.elapsed += dt;
    const stats = frameStats(this);
    if (stats) stats.mode = this.pacingMode;
    const t0 = stats ? performance.now() : 0;
    if (this.vrm) {
      try {
        this.motion.update(this.vrm, this.elapsed, dt, this.camera);
      } catch {
        // A motion failure skips the movement of this frame; the model is still drawn.
      }
    }
    const t1 = stats ? performance.now() : 0;
    this.renderer.render(this.scene, this.camera);
    if (stats) {
      stats.frames += 1;
      stats.motionMs += t1 - t0;
      stats.renderMs += performance.now() - t1;
    }
  }
}

/**
 * Creates the avatar view on `vrm-canvas`, starts loading the model in the background and
 * starts the paced render loop. Returns null when the page lacks the canvas or the text box, or
 * when WebGL cannot start (the text box then says why).
 */
export function createAvatarScene(doc: Document, deps: AvatarViewDeps): AvatarView | null {
  const canvas = doc.getElementById("vrm-canvas");
  const fallback = doc.getElementById("vrm-fallback");
  if (!(canvas instanceof HTMLCanvasElement) || !fallback) return null;
  fallback.textContent = TEXT.loading;
  fallback.classList.remove("hidden");

  let renderer: WebGLRenderer;
  try {
    renderer = new WebGLRenderer({
      canvas,
      antialias: deps.economical !== true,
      alpha: true,
      powerPreference: "high-performance",
    });
  } catch (e) {
    fallback.textContent = TEXT.webgl + errorText(e);
    return null;
  }
  renderer.setClearColor(0x000000, 0);
  renderer.outputColorSpace = SRGBColorSpace;
  renderer.toneMapping = NoToneMapping;
  ColorManagement.enabled = true;

  const view = new AvatarView(renderer, fallback, deps);
  const win = doc.defaultView;
  if (win) startPacing(doc, view, browserPaceHost(win));
  void view.loadStartupModel().catch(() => undefined);

  const root = doc.getElementById("app");
  const resize = (): void => {
    if (root) {
      const rect = root.getBoundingClientRect();
      view.resize(rect.width, rect.height, win?.devicePixelRatio);
    } else {
      view.resize(win?.innerWidth ?? 1, win?.innerHeight ?? 1, win?.devicePixelRatio);
    }
  };
  resize();
  if (root && win && "ResizeObserver" in win) new win.ResizeObserver(resize).observe(root);
  else win?.addEventListener("resize", resize);

  canvas.addEventListener("pointermove", (event) => {
    view.pointerMoved(event.clientX, event.clientY, canvas.getBoundingClientRect());
  });

  return view;
}

/** Draws the view's frames at the rate pacing.ts decides, woken by every change it depends on. */
export function startPacing(doc: Document, view: AvatarView, host: PaceHost): FramePacer {
  view.clock = () => host.now();
  let sight: AvatarSight | null = null;
  const pacer = new FramePacer(
    host,
    () => {
      const seen = sight?.inputs;
      if (!seen) return "stopped";
      return paceMode({ ...seen, ...view.paceState(host.now()) });
    },
    (timestamp) => view.frameAt(timestamp),
    (mode) => {
      view.pacingMode = mode;
      const stats = frameStats(view);
      if (stats) stats.mode = mode;
    },
  );
  // Shown again after being hidden or covered: one fresh frame even for a still model.
  sight = new AvatarSight(doc, () => view.changed());
  view.onActivity = () => pacer.wake();
  pacer.wake();
  return pacer;
}
