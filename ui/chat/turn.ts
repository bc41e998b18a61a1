// The chat turn: what happens between the user's words and the avatar's spoken reply. Typed
// text and transcribed speech both come through here.
import type { AvatarController } from "../avatar/controller";
import { sendTextMessage } from "../commands";
import { errorText, hasHost } from "../host";
import type { UiStateStore } from "../ui-state";
import { speakReply, type ReplyVoice } from "../voice/reply";
import type { DailyUsage } from "./daily-usage";
import { detectEmotion } from "./emotion";
import { classifyChatError } from "./errors";
import type { ChatLog, SendControls } from "./log";

export const TIRED_TEXT = "今日は疲れて喋れないのだ。明日また話しかけてほしいのだ。";
export const ACCOUNT_NEEDED_TEXT = "アカウント設定が必要です。画面の案内に従って登録してください。";

/**
 * Whether a turn is between its start and its reply's arrival (the account check and the
 * request). The composer ignores sends meanwhile: the input still holds the words during the
 * account check, so a double click or a held Enter would otherwise send them again.
 */
export class SendGuard {
  private active = 0;

  get busy(): boolean {
    return this.active > 0;
  }

  /** Marks a turn as checking or sending; the returned function ends that, once. */
  enter(): () => void {
    this.active++;
    let left = false;
    return () => {
      if (left) return;
      left = true;
      this.active--;
    };
  }
}

export interface TurnDeps {
  log: ChatLog;
  controls: SendControls;
  input: HTMLInputElement;
  state: UiStateStore;
  usage: DailyUsage;
  avatar: () => AvatarController;
  voice: ReplyVoice;
  guard: SendGuard;
  account: {
    refreshStatus(): Promise<{ has_credentials: boolean } | null>;
    gate(): Promise<void>;
  };
}

export async function chatTurn(deps: TurnDeps, rawText: string): Promise<void> {
  const { log, controls, input, state, usage, avatar, voice, account } = deps;
  const text = rawText.trim();
  if (text === "") return;

  if (usage.limitReached()) {
    log.append("assistant", TIRED_TEXT);
    state.set("idle");
    log.removeTyping();
    controls.set(true);
    return;
  }

  const leaveGuard = deps.guard.enter();
  try {
    if (hasHost()) {
      const status = await account.refreshStatus();
      if (status?.has_credentials !== true) {
        leaveGuard();
        await account.gate();
        log.append("assistant", ACCOUNT_NEEDED_TEXT);
        return;
      }
    }

    const claim = voice.claim();
    log.removeTyping();
    controls.set(false);
    log.append("user", text);
    input.value = "";
    log.showTyping();
    // Counted before the request: a failed request still uses up one turn.
    usage.recordUse();

    try {
      let reply: string;
      try {
        reply = await sendTextMessage(text);
      } finally {
        leaveGuard();
      }
      const emotion = detectEmotion(reply);
      avatar().setEmotion(emotion);
      await speakReply({ log, state, voice }, claim, reply, emotion, "with-speech");
    } catch (reason) {
      log.removeTyping();
      const bubble = classifyChatError(errorText(reason));
      log.append("assistant", bubble.text);
      // Not awaited: the gate finishes after the controls are re-enabled below, so a gate that
      // blocks chatting has the last word.
      if (bubble.kind === "auth") void account.gate();
    }
    state.set("idle");
    log.removeTyping();
    controls.set(true);
  } finally {
    leaveGuard();
  }
}

/**
 * Wires the send button, Enter and the input's focus changes (boot step 18). A send while a
 * turn is being checked or sent is ignored (the words stay in the input).
 */
export function wireComposer(
  deps: TurnDeps,
  sendButton: HTMLButtonElement,
  onTurn: (turn: Promise<void>) => void = () => undefined,
): void {
  const { input, state, guard } = deps;
  sendButton.addEventListener("click", () => {
    if (!guard.busy) onTurn(chatTurn(deps, input.value));
  });
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    if (guard.busy) return;
    onTurn(chatTurn(deps, input.value));
    if (state.get() === "typing") state.set("idle");
  });
  input.addEventListener("focus", () => {
    if (state.get() === "idle") state.set("typing");
  });
  input.addEventListener("blur", () => {
    if (state.get() === "typing") state.set("idle");
  });
}
