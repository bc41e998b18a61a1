// The page's start-up: creates every part and wires it, in a fixed order. Nothing has a handler
// until the configuration is loaded and the account gate has finished, so a click during a slow
// gate does nothing.
import { AccountOverlay } from "./account/overlay";
import { AvatarSlot, createAvatarView, type AvatarController } from "./avatar-controller";
import { CONTACT_FORM_URL, PASSWORD_RESET_URL } from "./build-settings";
import { DailyUsage } from "./chat/daily-usage";
import { ChatLog, SendControls } from "./chat/log";
import { ModelVisibility } from "./chat/model-toggle";
import { chatTurn, wireComposer, type TurnDeps } from "./chat/turn";
import { ConfigStore } from "./config";
import { byId, maybeById } from "./dom";
import { wireDragging } from "./drag";
import { currentWindow, hasHost, openUrl } from "./host";
import { LocalSettings } from "./local-settings";
import { SpeechPlayer, type PlaybackPlatform } from "./playback";
import { LocalControls, readModelSettings, type ArmValues } from "./settings/local-controls";
import { SettingsOverlay } from "./settings/overlay";
import { UiStateStore } from "./ui-state";

export interface BootOptions {
  doc: Document;
  settings: LocalSettings;
  /** Model settings read when the page script loaded (before the page was ready). */
  model: { flip: boolean; arms: ArmValues };
  createAvatar?: (doc: Document) => AvatarController | null;
  playback?: PlaybackPlatform;
  now?: () => Date;
}

/** The running page's parts, for the boot's caller and for tests. */
export interface Page {
  state: UiStateStore;
  config: ConfigStore;
  account: AccountOverlay;
  log: ChatLog;
  controls: SendControls;
  player: SpeechPlayer;
  usage: DailyUsage;
  avatar: AvatarSlot;
  settingsOverlay: SettingsOverlay;
  /** Runs a chat turn (also what the send button and Enter do). */
  turn(text: string): Promise<void>;
  /** Turns started by the composer, newest last. */
  turns: Promise<void>[];
}

export async function boot(options: BootOptions): Promise<Page> {
  const { doc, settings } = options;
  const root = byId(doc, "app", HTMLElement);
  const avatar = new AvatarSlot();
  const current = (): AvatarController => avatar.get();

  // 1. UI state.
  const state = new UiStateStore(current, root);
  state.set("idle");

  // 2. Avatar view (absent until the 3D view exists; every avatar call then does nothing).
  avatar.set((options.createAvatar ?? createAvatarView)(doc));

  const log = new ChatLog(byId(doc, "chat-log", HTMLElement));
  const input = byId(doc, "text-input", HTMLInputElement);
  const sendButton = byId(doc, "send-btn", HTMLButtonElement);
  const micButton = byId(doc, "mic-btn", HTMLButtonElement);
  const controls = new SendControls(sendButton, micButton, input);
  const account = new AccountOverlay(doc, {
    setSendControls: (enabled) => controls.set(enabled),
    refreshPlaceholder: (credentials) => log.refreshPlaceholder(credentials),
  });
  const config = new ConfigStore(settings);
  const usage = new DailyUsage(settings, options.now);
  const player = new SpeechPlayer(current, settings, options.playback);

  // 3. Configuration, then the account gate; both awaited.
  await config.load();
  await account.gate();

  // 4. Account overlay.
  account.wire(maybeById(doc, "account-btn", HTMLElement));

  // 5-8. Always on top, volume and mute, opacity, input-only.
  const local = new LocalControls(doc, root, settings, current, options.model.flip);
  local.restoreAlwaysOnTop();
  player.restoreAndWire(
    maybeById(doc, "volume-slider", HTMLInputElement),
    maybeById(doc, "mute-btn", HTMLButtonElement),
  );
  local.restoreOpacity();
  local.restoreInputOnly();

  // 9. Model visibility.
  new ModelVisibility(root, byId(doc, "model-toggle-btn", HTMLElement), settings).restoreAndWire();

  // 10-11. Model facing and arm sliders.
  local.restoreModelFlip();
  local.wireArmSliders(options.model.arms);

  // 12. Settings overlay.
  const settingsOverlay = new SettingsOverlay(byId(doc, "settings-overlay", HTMLElement));
  settingsOverlay.wire(
    doc,
    maybeById(doc, "settings-btn", HTMLElement),
    maybeById(doc, "settings-close", HTMLElement),
  );

  // 13-15 (voices, persona, status, proactive talk, gaze, model files) belong to the settings
  // card's controls and are wired with them.

  // 16. Empty-log placeholder.
  log.refreshPlaceholder(account.credentials);

  // 17. Window dragging.
  wireDragging(root, doc.querySelector<HTMLElement>(".window-drag-handle"));

  // 18. Composer, microphone, quit.
  const deps: TurnDeps = {
    log,
    controls,
    input,
    state,
    usage,
    avatar: current,
    player,
    account,
  };
  const turns: Promise<void>[] = [];
  wireComposer(deps, sendButton, (turn) => void turns.push(turn));
  maybeById(doc, "close-btn", HTMLElement)?.addEventListener("click", () => {
    currentWindow.close().catch(() => undefined);
  });

  // 19. Outside links open in the default browser when the window shell is there.
  wireExternalLink(maybeById(doc, "contact-link", HTMLAnchorElement), CONTACT_FORM_URL);
  wireExternalLink(maybeById(doc, "forgot-password-link", HTMLAnchorElement), PASSWORD_RESET_URL);

  return {
    state,
    config,
    account,
    log,
    controls,
    player,
    usage,
    avatar,
    settingsOverlay,
    turn: (text) => chatTurn(deps, text),
    turns,
  };
}

function wireExternalLink(link: HTMLAnchorElement | null, url: string): void {
  if (!link) return;
  link.href = url;
  if (!hasHost()) return; // an ordinary link that opens a new browsing context
  link.addEventListener("click", (event) => {
    event.preventDefault();
    openUrl(link.href).catch(() => undefined);
  });
}

/** Reads the model settings now, as the page script loads, and boots once the page is ready. */
export function start(doc: Document = document): void {
  const settings = new LocalSettings();
  const model = readModelSettings(settings);
  const run = (): void => {
    boot({ doc, settings, model })
      .then(() => {
        // Boot time for benchmarks and tests: milliseconds since navigation start.
        (globalThis as { __pebbletBootMs?: number }).__pebbletBootMs = performance.now();
      })
      .catch((error: unknown) => {
        console.error("Pebblet page failed to start:", error);
      });
  };
  if (doc.readyState === "loading") {
    doc.addEventListener("DOMContentLoaded", run, { once: true });
  } else {
    run();
  }
}
