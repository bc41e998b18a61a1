// The page's start-up: creates every part and wires it, in a fixed order. Nothing has a handler
// until the configuration is loaded. The account gate starts beside it and is not waited for: it
// reads the keyring and may start and ask the proxy, which can take seconds, and the composer
// takes words meanwhile (a send checks the account itself, and a gate that blocks chatting still
// has the last word). The avatar view comes last and late: its 3D code is a separate chunk whose
// download starts at once and runs alongside; the view is created when the chat panel is wired
// and the chunk is there, and nothing waits for it.
import { AccountOverlay } from "./account/overlay";
import { AvatarSlot, type AvatarController } from "./avatar/controller";
import { createLazyAvatar, loadSceneModule, type SceneModule } from "./avatar/lazy";
import type { AvatarViewDeps } from "./avatar/scene";
import { CONTACT_FORM_URL, PASSWORD_RESET_URL } from "./build-settings";
import { DailyUsage } from "./chat/daily-usage";
import { LatencyDisplay } from "./chat/latency";
import { ChatLog, SendControls, wireLogWheel } from "./chat/log";
import { ModelVisibility } from "./chat/model-toggle";
import { SendGuard, chatTurn, wireComposer, type TurnDeps } from "./chat/turn";
import { voiceTurn } from "./chat/voice-turn";
import { ConfigStore } from "./config";
import { setFocusHome } from "./dialog-focus";
import { byId, focusQuietly, maybeById } from "./dom";
import { wireDragging } from "./drag";
import { getRecentHistory } from "./commands";
import {
  convertFileSrc,
  currentWindow,
  errorText,
  hasHost,
  openUrl,
  softwareRendering,
} from "./host";
import { InputShape, avatarOnPage } from "./input-shape";
import { KEYS, LocalSettings } from "./local-settings";
import { ProactiveCounter, ProactiveTalk, type TickTimer } from "./proactive";
import { ConfigControls } from "./settings/config-controls";
import { LocalControls, readModelSettings, type ArmValues } from "./settings/local-controls";
import { ModelFileControls } from "./settings/model-file";
import { ModelServiceSection } from "./settings/model-service-section";
import { SettingsOverlay } from "./settings/overlay";
import { TalkSettings } from "./settings/talk-controls";
import { UiStateStore } from "./ui-state";
import { VoiceCapture, type CapturePlatform } from "./voice/capture";
import {
  HandsFree,
  browserHandsFree,
  type HandsFreePlatform,
  type HandsFreeState,
} from "./voice/hands-free";
import { SpeechPlayer, type PlaybackPlatform } from "./voice/playback";
import { ReplyPipeline, ReplyVoice } from "./voice/reply";

/** How often a paused hands-free listener looks whether the push-to-talk recording has ended. */
export const HANDS_FREE_RESUME_POLL_MS = 250;

export interface BootOptions {
  doc: Document;
  settings: LocalSettings;
  /** Model settings read when the page script loaded (before the page was ready). */
  model: { flip: boolean; arms: ArmValues };
  /** Creates the avatar view at once instead of loading the 3D chunk (tests). */
  createAvatar?: (doc: Document, deps: AvatarViewDeps) => AvatarController | null;
  /** Loads the 3D chunk; the real dynamic import unless a test passes its own. */
  loadScene?: () => Promise<SceneModule>;
  /** Settles once the page's first frame has been drawn (two animation frames, unless a test
   * passes its own). */
  firstFrameShown?: () => Promise<void>;
  playback?: PlaybackPlatform;
  now?: () => Date;
  /** The proactive tick's timer; a real 30 second interval unless a test drives it. */
  proactiveTimer?: TickTimer;
  /** Microphone and recorder; the browser's unless a test passes its own. */
  capture?: CapturePlatform;
  /** Hands-free microphone and voice detector; the browser's unless a test passes its own. */
  handsFree?: HandsFreePlatform;
}

/** The running page's parts, for the boot's caller and for tests. */
export interface Page {
  state: UiStateStore;
  config: ConfigStore;
  account: AccountOverlay;
  log: ChatLog;
  controls: SendControls;
  player: SpeechPlayer;
  /** Who may speak: the newest turn, never while a recording is open. */
  voice: ReplyVoice;
  /** Asks for replies, shows and speaks them; `interrupt` is the barge-in. */
  replies: ReplyPipeline;
  talk: TalkSettings;
  handsFree: HandsFree;
  /** Turns started by hands-free utterances and still running, newest last. */
  voiceTurns: Promise<void>[];
  usage: DailyUsage;
  avatar: AvatarSlot;
  /** Settles once the avatar view exists, or is known not to (no WebGL, chunk failed). */
  avatarReady: Promise<void>;
  /** Settles once the start's account gate has decided (the composer does not wait for it). */
  accountGate: Promise<void>;
  /** Settles once the stored conversation is shown (or could not be read). */
  history: Promise<void>;
  settingsOverlay: SettingsOverlay;
  modelService: ModelServiceSection | null;
  proactive: ProactiveTalk;
  modelFile: { choose: () => Promise<void>; reset: () => Promise<void> };
  capture: VoiceCapture;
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

  // 1. UI state, and the cheaper look of a window drawn without a GPU (style.css).
  root.classList.toggle("software-rendering", softwareRendering());
  const state = new UiStateStore(current, root);
  state.set("idle");

  // 2. Page-only settings and their controls (wired later), and what the avatar view will be
  // given when it is created (step 20): every value read then, not now, so that whatever the user
  // changed meanwhile counts.
  const arms = options.model.arms;
  const local = new LocalControls(doc, root, settings, current, options.model.flip, arms);
  const config = new ConfigStore(settings);
  const avatarDeps = (): AvatarViewDeps => ({
    flip: local.modelFlip,
    arms: () => arms,
    gazeFollow: () => config.get()?.gaze_follow_cursor === true,
    storedModelPath: () => settings.read(KEYS.modelCustomPath),
    forgetStoredModel: () => settings.remove(KEYS.modelCustomPath),
    toAddress: (path) => (hasHost() ? convertFileSrc(path) : path),
    // Every load of the built-in model turns the facing on and arm relax to 1, with their
    // controls and storage (also when it comes after the controls were restored).
    onBuiltInModel: () => local.applyBuiltInModelDefaults(),
    economical: softwareRendering(),
  });

  const log = new ChatLog(byId(doc, "chat-log", HTMLElement));
  const input = byId(doc, "text-input", HTMLInputElement);
  const sendButton = byId(doc, "send-btn", HTMLButtonElement);
  const micButton = byId(doc, "mic-btn", HTMLButtonElement);
  const controls = new SendControls(sendButton, micButton, input);
  const account = new AccountOverlay(doc, {
    setSendControls: (enabled) => controls.set(enabled),
    refreshPlaceholder: (credentials) => log.refreshPlaceholder(credentials),
  });
  const usage = new DailyUsage(settings, options.now);
  const player = new SpeechPlayer(current, settings, options.playback);
  // The microphone (made at step 18) is asked at the moment a reply would start playing.
  const voice: ReplyVoice = new ReplyVoice(player, (): boolean => capture.isCapturing());
  const talk = new TalkSettings(settings);
  const latency = new LatencyDisplay(
    maybeById(doc, "latency-line", HTMLElement),
    () => talk.latency,
  );
  // The composer (wired at step 18) follows whether the companion is answering.
  let composer: { refresh(): void } | null = null;
  const replies = new ReplyPipeline({
    log,
    state,
    voice,
    avatar: current,
    streamed: () => talk.streamReplies,
    onBusyChange: () => composer?.refresh(),
  });

  // 3. Configuration and the account gate. They ask the host independent things (the settings
  // file; the keyring and the proxy), so they run side by side. Only the configuration is awaited
  // before wiring. The 3D chunk is fetched once the first frame is out: its download, its
  // evaluation and the view's WebGL set-up (shader compilation, on the CPU without a GPU) all
  // compete with the web view's compositing for a machine's few cores.
  const firstFrame = (options.firstFrameShown ?? firstFrameShown)();
  const scene = options.createAvatar
    ? null
    : firstFrame.then(() => (options.loadScene ?? loadSceneModule)());
  scene?.catch(() => undefined); // reported when the view is made
  const accountGate = account.gate().catch((error: unknown) => {
    console.error("Pebblet account check failed:", error);
  });
  // The conversation as the user last saw it, read beside the configuration and not waited for:
  // a message sent meanwhile stays below it.
  const history = getRecentHistory().then(
    (messages) =>
      log.showHistory(
        messages.map((m) => ({ role: m.role, text: m.content, earlier: !m.this_session })),
      ),
    (error: unknown) => {
      console.error("Pebblet could not read the conversation history:", errorText(error));
    },
  );
  await config.load();

  // 4. Account overlay.
  account.wire(maybeById(doc, "account-btn", HTMLElement));

  // 5-8. Always on top, volume and mute, opacity, input-only.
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

  // 12. Settings overlay, with the conversation model section (which a notice can open); the
  // section asks the host for its key state each time the card opens, not at start.
  let modelService: ModelServiceSection | null = null;
  const settingsOverlay = new SettingsOverlay(byId(doc, "settings-overlay", HTMLElement), {
    config,
    onOpen: () => void modelService?.refresh(),
  });
  settingsOverlay.wire(
    doc,
    maybeById(doc, "settings-btn", HTMLElement),
    maybeById(doc, "settings-close", HTMLElement),
  );
  modelService = ModelServiceSection.find(doc, { config, open: () => settingsOverlay.show(true) });
  modelService?.wire(doc);

  // 13. Voices, personality, status.
  const configControls = new ConfigControls({ doc, config });
  configControls.setUpVoicePersonaStatus();

  // 14. Proactive small talk and its tick.
  const now = options.now ?? (() => new Date());
  const proactive = new ProactiveTalk(
    {
      config,
      state,
      usage,
      counter: new ProactiveCounter(settings, now),
      log,
      voice,
      replies,
      now,
      latency,
      cardOpen: () => settingsOverlay.isShown() || account.isShown(),
    },
    options.proactiveTimer,
  );
  proactive.setUp(
    maybeById(doc, "proactive-enabled", HTMLInputElement),
    maybeById(doc, "proactive-interval", HTMLInputElement),
  );

  // 15. Gaze following, then the model file buttons.
  configControls.setUpGaze();
  const modelFile = new ModelFileControls({
    doc,
    settings,
    avatar: current,
    setModelFlip: (on) => local.setModelFlip(on),
  }).setUp();

  // 16. Empty-log placeholder.
  log.refreshPlaceholder(account.credentials);

  // 17. Window dragging; the wheel still scrolls the log where presses go through it.
  wireDragging(root, doc.querySelector<HTMLElement>(".window-drag-handle"));
  wireLogWheel(root, byId(doc, "chat-log", HTMLElement));

  // 17b. Presses on the window's transparent parts fall through to what lies below it.
  if (hasHost()) {
    const canvas = maybeById(doc, "vrm-canvas", HTMLElement);
    new InputShape({ doc, root, avatarBounds: () => avatarOnPage(canvas, current()) }).start();
  }

  // 18. Composer, microphone, quit.
  const deps: TurnDeps = {
    log,
    controls,
    input,
    state,
    usage,
    voice,
    replies,
    guard: new SendGuard(),
    account,
    latency,
  };
  const turns: Promise<void>[] = [];
  composer = wireComposer(deps, sendButton, (turn) => void turns.push(turn));
  let handsFree: HandsFree | null = null;
  const capture = new VoiceCapture({
    button: micButton,
    state,
    log,
    // A recording starts: the companion stops talking (as at a barge-in) and hands-free
    // listening leaves the microphone to the recording.
    speech: {
      stop: () => {
        replies.interrupt();
        handsFree?.pause();
        resumeAfterRecording();
      },
    },
    turn: (text) => chatTurn(deps, text),
    account,
    ...(options.capture ? { platform: options.capture } : {}),
  });
  capture.wire();
  // The keyboard starts in the composer, unless a card already holds it (the account gate), and
  // comes back to it when that card closes.
  setFocusHome(input);
  if (!account.isShown() && !settingsOverlay.isShown()) focusQuietly(input);

  // 18b. Hands-free talk, the reply and latency switches.
  const voiceTurns: Promise<void>[] = [];
  let resumeTimer: ReturnType<typeof setInterval> | null = null;
  // The recorder reports no end of its own to the page; a paused listener looks until the
  // recording (and its opening, which may fail) is over.
  function resumeAfterRecording(): void {
    if (resumeTimer !== null) return;
    resumeTimer = setInterval(() => {
      if (capture.isCapturing()) return;
      if (resumeTimer !== null) clearInterval(resumeTimer);
      resumeTimer = null;
      handsFree?.resume();
    }, HANDS_FREE_RESUME_POLL_MS);
  }
  const detector = options.handsFree ?? browserHandsFree;
  let shown: HandsFreeState = "off";
  // Whether the companion was talking when the user's speech was first heard (the state then
  // turns to "listening", before the speech is confirmed).
  let talkingWhenHeard = false;
  handsFree = new HandsFree(
    {
      onSpeechStart: () => {
        // The user talks over the companion: it stops at once, keeping what was said.
        if (replies.streaming || talkingWhenHeard) replies.interrupt();
      },
      onUtterance: (wav) => {
        if (capture.isCapturing()) return;
        // Kept while it runs (tests wait for it), dropped once it has ended.
        const turn = voiceTurn(voiceDeps, wav, "audio/wav");
        voiceTurns.push(turn);
        void turn.finally(() => voiceTurns.splice(voiceTurns.indexOf(turn), 1));
      },
      onError: (text) => {
        talk.turnOffHandsFree();
        log.notice({ code: "mic_unavailable", text, action: null });
      },
    },
    {
      ...detector,
      show: (next) => {
        detector.show(next);
        // The UI state is "listening" while the user's speech is being heard.
        if (next === "hearing") {
          talkingWhenHeard = state.get() === "speaking";
          state.set("listening");
        } else if (shown === "hearing" && state.get() === "listening" && !capture.isCapturing()) {
          state.set("idle");
        }
        shown = next;
      },
    },
  );
  const voiceDeps = { state, log, turn: (text: string) => chatTurn(deps, text), account };
  talk.setUp(doc, {
    onHandsFree: (on) => {
      if (!on) {
        handsFree?.stop();
        return;
      }
      // Switched on during a push-to-talk recording: it waits for the recording to end.
      if (capture.isCapturing()) {
        handsFree?.pause();
        resumeAfterRecording();
      }
      void handsFree?.start();
    },
    onLatency: (on) => latency.show(on),
  });
  latency.show(false);
  if (talk.handsFree) void handsFree.start();
  maybeById(doc, "close-btn", HTMLElement)?.addEventListener("click", () => {
    currentWindow.close().catch(() => undefined);
  });

  // 19. Outside links open in the default browser when the window shell is there; a link with
  // no address in this build is hidden rather than lead nowhere.
  wireExternalLink(maybeById(doc, "contact-link", HTMLAnchorElement), CONTACT_FORM_URL, [
    maybeById(doc, "contact-title", HTMLElement),
  ]);
  wireExternalLink(maybeById(doc, "forgot-password-link", HTMLAnchorElement), PASSWORD_RESET_URL);

  // 20. Avatar view, once its chunk is there (absent without WebGL; every avatar call then does
  // nothing). What the page told the avatar meanwhile is handed to it.
  const avatarReady = scene
    ? createLazyAvatar(doc, scene, avatarDeps).then((view) => avatar.set(view))
    : Promise.resolve(avatar.set(options.createAvatar?.(doc, avatarDeps()) ?? null));

  return {
    state,
    config,
    account,
    log,
    controls,
    player,
    voice,
    replies,
    talk,
    handsFree,
    voiceTurns,
    usage,
    avatar,
    avatarReady,
    accountGate,
    history,
    settingsOverlay,
    modelService,
    proactive,
    modelFile,
    capture,
    turn: (text) => chatTurn(deps, text),
    turns,
  };
}

/**
 * How long after its second animation frame the page counts its first picture as on the screen.
 * The frame callbacks say the page has painted, not that the window shows it: the compositor and
 * the window system still take their turn, and in the real window on software GL they were seen
 * to take up to a few hundred milliseconds more.
 */
const FIRST_FRAME_SETTLE_MS = 300;

/** Settles once the page's first picture is in the window (see FIRST_FRAME_SETTLE_MS). */
export function firstFrameShown(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() =>
      requestAnimationFrame(() => setTimeout(resolve, FIRST_FRAME_SETTLE_MS)),
    );
  });
}

function wireExternalLink(
  link: HTMLAnchorElement | null,
  url: string,
  companions: (HTMLElement | null)[] = [],
): void {
  if (!link) return;
  if (url === "") {
    for (const el of [link, ...companions]) el?.classList.add("hidden");
    return;
  }
  link.href = url;
  if (!hasHost()) return; // an ordinary link that opens a new browsing context
  link.addEventListener("click", (event) => {
    event.preventDefault();
    openUrl(link.href).catch(() => undefined);
  });
}

interface StartMarks {
  /** The chat panel is wired, the composer takes words (milliseconds since navigation start). */
  __pebbletBootMs?: number;
  /** The start's account gate has decided. */
  __pebbletGateMs?: number;
  /** The lazily loaded avatar view exists, or is known not to. */
  __pebbletAvatarMs?: number;
}

/** Reads the model settings now, as the page script loads, and boots once the page is ready. */
export function start(doc: Document = document): void {
  const settings = new LocalSettings();
  const model = readModelSettings(settings);
  const marks = globalThis as StartMarks;
  const run = (): void => {
    boot({ doc, settings, model })
      .then((page) => {
        // Start-up times for benchmarks and tests.
        marks.__pebbletBootMs = performance.now();
        void page.accountGate.then(() => {
          marks.__pebbletGateMs = performance.now();
        });
        void page.avatarReady.then(() => {
          marks.__pebbletAvatarMs = performance.now();
        });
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
