// The avatar view arrives late: scene.ts, and three.js, three-vrm and the FBX loader with it, are
// a separate chunk that the page loads after its start-up, so that the chat panel never waits for
// 3D code. Nothing in the start-up path may import scene.ts other than through here (types
// excepted).
import type { AvatarController } from "./controller";
import type { AvatarViewDeps } from "./scene";

export const TEXT_LOAD_FAILED = "3D表示の読み込みに失敗しました: ";

export interface SceneModule {
  createAvatarScene(doc: Document, deps: AvatarViewDeps): AvatarController | null;
}

/**
 * Starts downloading the 3D chunk. The promise is marked handled at once: a failure is reported
 * when the view is created, never as an unhandled rejection meanwhile.
 */
export function loadSceneModule(): Promise<SceneModule> {
  const loading: Promise<SceneModule> = import("./scene");
  loading.catch(() => undefined);
  return loading;
}

/**
 * Creates the view once the chunk is there, with the settings as they are then. A chunk that
 * fails to load (or a view that throws) shows its error in the avatar's text box; resolves null
 * then, as when WebGL is missing.
 */
export async function createLazyAvatar(
  doc: Document,
  module: Promise<SceneModule>,
  deps: () => AvatarViewDeps,
): Promise<AvatarController | null> {
  try {
    const scene = await module;
    return scene.createAvatarScene(doc, deps());
  } catch (error) {
    const box = doc.getElementById("vrm-fallback");
    if (box) {
      box.textContent = TEXT_LOAD_FAILED + (error instanceof Error ? error.message : String(error));
      box.classList.remove("hidden");
    }
    console.error("Pebblet avatar failed to load:", error);
    return null;
  }
}
