// The experiment page's script. Query parameters (defaults = what ui/avatar/scene.ts does):
//   tag      name reported back to the runner
//   model    vrm (build/dist/model.vrm) | cube (the benchmark's reference cube and its 2 lights)
//   fps      drawing rate, setTimeout + requestAnimationFrame as the page paces its idle drawing (12)
//   aa       1 | 0                       antialias (1)
//   pp       high-performance | default | low-power   powerPreference (high-performance)
//   lights   5 (scene.ts: hemisphere, ambient, 2 directional, point) | 4 (no point) | 2 (hemisphere + key) |
//            3 (hemisphere + key + fill) | 1 (hemisphere)             (5; the cube always has its own 2)
//   mat      orig | lambert | basic | phong   materials of the model (orig)
//   update   1 | 0                       vrm.update(dt) each frame (1)
//   sway     1 | 0                       turn the spine and neck a little each frame, as the idle motion does (1)
//   chat     0 | 1                       the real page's layers (ui/style.css + the body of ui/index.html)
//   pr       pixel ratio (devicePixelRatio)
//   w,h      drawing-buffer size in CSS pixels (380 x 520); the canvas is always shown at 380 x 520
//   depth, stencil, pma, pdb   WebGL context attributes (1, 0, 1, 0)
//   flip     1 | 0                       turn the model to face the camera, as scene.ts does for the built-in model (1)
//   relax    1 | 0                       arms lowered from the T pose, roughly as the page's relax pose (1)
//   snap     1: draw one still frame (motion at t = 1 s) and post it to /snap as PNG and raw RGBA
//            (read back into a 2D canvas) instead of running the paced loop; see snap.mjs
import * as THREE from "three";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";
import { VRMLoaderPlugin, VRMUtils } from "@pixiv/three-vrm";

const q = new URLSearchParams(location.search);
const str = (k, d) => q.get(k) ?? d;
const num = (k, d) => (q.has(k) ? Number(q.get(k)) : d);
const flag = (k, d) => (q.has(k) ? q.get(k) === "1" : d);
const tag = str("tag", "page");
const model = str("model", "vrm");
const fps = num("fps", 12);
const W = 380;
const H = 520;

let canvas;
if (flag("chat", false)) {
  // The real page's layers: its style sheet and body, with the canvas where the page has it.
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = "/ui/style.css";
  document.head.append(link);
  await new Promise((r) => link.addEventListener("load", r, { once: true }));
  const html = await (await fetch("/ui/index.html")).text();
  document.body.innerHTML = html.slice(html.indexOf("<body>") + 6, html.indexOf("</body>"));
  // Two chat bubbles, as after a short exchange.
  const log = document.getElementById("chat-log");
  for (const [who, text] of [["user", "こんにちは"], ["assistant", "こんにちは、なのだ！今日はとても良い天気なのだ。"]]) {
    const div = document.createElement("div");
    div.className = `msg ${who}`;
    div.textContent = text;
    log.append(div);
  }
  document.getElementById("vrm-fallback").classList.add("hidden");
  canvas = document.getElementById("vrm-canvas");
} else {
  canvas = document.createElement("canvas");
  canvas.id = "solo";
  document.body.append(canvas);
}

const renderer = new THREE.WebGLRenderer({
  canvas,
  antialias: flag("aa", true),
  alpha: true,
  powerPreference: str("pp", "high-performance"),
  depth: flag("depth", true),
  stencil: flag("stencil", false),
  premultipliedAlpha: flag("pma", true),
  preserveDrawingBuffer: flag("pdb", false),
});
renderer.setClearColor(0x000000, 0);
renderer.outputColorSpace = THREE.SRGBColorSpace;
renderer.toneMapping = THREE.NoToneMapping;
renderer.setPixelRatio(num("pr", window.devicePixelRatio));
renderer.setSize(num("w", W), num("h", H), false);

const scene = new THREE.Scene();
let camera;
let tick = () => undefined;

if (model === "cube") {
  // The benchmark's reference cube (bench/idle.mjs), unchanged.
  camera = new THREE.PerspectiveCamera(30, W / H, 0.1, 20);
  camera.position.set(0, 0, 6);
  scene.add(new THREE.AmbientLight(0xffffff, 0.4));
  const light = new THREE.DirectionalLight(0xffffff, 1.5);
  light.position.set(1, 2, 3);
  scene.add(light);
  const cube = new THREE.Mesh(
    new THREE.BoxGeometry(1, 1, 1),
    new THREE.MeshStandardMaterial({ color: 0x4080ff }),
  );
  scene.add(cube);
  tick = (now) => cube.rotation.set(now / 2000, now / 1400, 0);
} else {
  camera = new THREE.PerspectiveCamera(30, W / H, 0.1, 50);
  const lights = num("lights", 5);
  // The lights of ui/avatar/scene.ts, positioned as its frame() does.
  const hemi = new THREE.HemisphereLight(0xffffff, 0x4a5a80, 0.9);
  const ambient = new THREE.AmbientLight(0xffffff, 0.75);
  const key = new THREE.DirectionalLight(0xffffff, 1.15);
  const fill = new THREE.DirectionalLight(0xffffff, 0.55);
  const point = new THREE.PointLight(0xffffff, 0.9, 6);
  scene.add(hemi);
  if (lights >= 2) scene.add(key, key.target);
  if (lights >= 3) scene.add(fill, fill.target);
  if (lights === 4) scene.add(ambient);
  if (lights >= 5) scene.add(ambient, point);

  const loader = new GLTFLoader();
  loader.register((parser) => new VRMLoaderPlugin(parser));
  const gltf = await loader.loadAsync("/build/dist/model.vrm");
  const vrm = gltf.userData.vrm;
  VRMUtils.removeUnnecessaryVertices(vrm.scene);
  VRMUtils.combineSkeletons(vrm.scene);
  // The built-in model is a VRM 0.x facing -Z: scene.ts turns it round (its "facing" setting).
  vrm.scene.rotation.y = flag("flip", true) ? Math.PI : 0;
  scene.add(vrm.scene);

  const mat = str("mat", "orig");
  if (mat !== "orig") {
    vrm.scene.traverse((o) => {
      if (!o.isMesh) return;
      const swap = (m) => {
        // The built-in model's colours are vertex colours.
        const opts = { color: m.color ?? 0xffffff, map: m.map ?? null, vertexColors: m.vertexColors };
        const next =
          mat === "lambert"
            ? new THREE.MeshLambertMaterial(opts)
            : mat === "phong"
              ? new THREE.MeshPhongMaterial(opts)
              : new THREE.MeshBasicMaterial(opts);
        m.dispose();
        return next;
      };
      o.material = Array.isArray(o.material) ? o.material.map(swap) : swap(o.material);
    });
  }

  if (flag("relax", true)) {
    const l = vrm.humanoid.getNormalizedBoneNode("leftUpperArm");
    const r = vrm.humanoid.getNormalizedBoneNode("rightUpperArm");
    if (l) l.rotation.z = 1.2;
    if (r) r.rotation.z = -1.2;
    vrm.update(0);
  }

  // Framing as scene.ts's loadVrm + cameraFit: look at the head, a bit lower, fit the box.
  vrm.scene.updateMatrixWorld(true);
  const box = new THREE.Box3().setFromObject(vrm.scene);
  const size = box.getSize(new THREE.Vector3());
  const headNode = vrm.humanoid.getRawBoneNode("head") ?? vrm.humanoid.getNormalizedBoneNode("head");
  const look = headNode ? headNode.getWorldPosition(new THREE.Vector3()) : box.getCenter(new THREE.Vector3());
  look.y -= size.y * 0.08;
  const extent = Math.max(size.x, size.y * 0.65, size.z);
  const distance = (extent / 2 / Math.tan(THREE.MathUtils.degToRad(30) / 2)) * 1.05;
  camera.position.set(look.x, look.y, look.z + distance);
  camera.near = Math.max(0.01, distance / 100);
  camera.far = distance * 100;
  camera.updateProjectionMatrix();
  camera.lookAt(look);
  key.target.position.copy(look);
  key.position.set(look.x + 1.4, look.y + 2, look.z + 1.6);
  fill.target.position.copy(look);
  fill.position.set(look.x - 1.6, look.y + 1.3, look.z + 1.2);
  point.position.set(look.x, look.y + 0.35, look.z + 0.6 * distance);

  const doUpdate = flag("update", true);
  const sway = flag("sway", true);
  const spine = vrm.humanoid.getNormalizedBoneNode("spine");
  const neck = vrm.humanoid.getNormalizedBoneNode("neck");
  const blink = vrm.expressionManager;
  let last = null;
  tick = (now) => {
    const dt = last === null ? 0 : Math.min((now - last) / 1000, 0.25);
    last = now;
    const t = now / 1000;
    if (sway) {
      if (spine) spine.rotation.z = Math.sin(t * 0.8) * 0.03;
      if (neck) neck.rotation.y = Math.sin(t * 0.5) * 0.05;
      blink?.setValue("blink", Math.max(0, Math.sin(t * 3)) ** 8);
    }
    if (doUpdate) vrm.update(dt);
  };
}

// The pacing of the page at rest: a timer waits out the interval, the drawing happens in the next
// animation frame.
const interval = 1000 / fps;
const early = 8;
const stats = { frames: 0, jsMs: 0 };
function draw(now) {
  const t0 = performance.now();
  tick(now);
  renderer.render(scene, camera);
  stats.jsMs += performance.now() - t0;
  stats.frames++;
  setTimeout(() => requestAnimationFrame(draw), Math.max(0, now + interval - early - performance.now()));
}
if (flag("snap", false)) {
  tick(1000);
  tick(1000 + 1000 / 12);
  renderer.render(scene, camera);
  // Read back in the same task as the drawing, so the drawing buffer is still there.
  const copy = document.createElement("canvas");
  copy.width = W;
  copy.height = H;
  const ctx = copy.getContext("2d");
  ctx.drawImage(canvas, 0, 0, W, H);
  const rgba = ctx.getImageData(0, 0, W, H).data;
  const png = copy.toDataURL("image/png");
  // A 3x close-up (nearest neighbour) of one stretch of outline, to judge the edges.
  const zoom = document.createElement("canvas");
  zoom.width = 360;
  zoom.height = 360;
  const zctx = zoom.getContext("2d");
  zctx.imageSmoothingEnabled = false;
  zctx.drawImage(copy, num("zx", 20), num("zy", 150), 120, 120, 0, 0, 360, 360);
  await fetch(`/snap?tag=${encodeURIComponent(tag)}-zoom&kind=png`, { method: "POST", body: zoom.toDataURL("image/png") });
  await fetch(`/snap?tag=${encodeURIComponent(tag)}&kind=png`, { method: "POST", body: png });
  await fetch(`/snap?tag=${encodeURIComponent(tag)}&kind=rgba`, { method: "POST", body: rgba });
} else {
  requestAnimationFrame(draw);
}

// Reports to the runner (run.mjs) once a second: frames drawn and JavaScript time spent in them.
const report = () =>
  fetch(`/report?tag=${encodeURIComponent(tag)}`, {
    method: "POST",
    body: JSON.stringify({ ...stats, at: performance.now(), ready: true }),
  }).catch(() => undefined);
setInterval(report, 1000);
report();
