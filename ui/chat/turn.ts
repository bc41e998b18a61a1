// The chat turn: what happens between the user's words and the avatar's spoken reply. Typed
// text and transcribed speech both come through here.
import type { AvatarController } from "../avatar-controller";
import { decodeBase64, generateTtsAudio, sendTextMessage } from "../commands";
import { errorText, hasHost } from "../host";
import type { UiStateStore } from "../ui-state";
import type { DailyUsage } from "./daily-usage";
import { detectEmotion } from "./emotion";
import { classifyChatError } from "./errors";
import type { ChatLog, SendControls } from "./log";

export const TIRED_TEXT = "今日は疲れて喋れないのだ。明日また話しかけてほしいのだ。";
export const ACCOUNT_NEEDED_TEXT = "アカウント設定が必要です。画面の案内に従って登録してください。";

export interface TurnDeps {
  log: ChatLog;
  controls: SendControls;
  input: HTMLInputElement;
  state: UiStateStore;
  usage: DailyUsage;
  avatar: () => AvatarController;
  player: { play(bytes: Uint8Array): Promise<void>; stop(): void };
  account: {
    refreshStatus(): Promise<{ has_credentials: boolean } | null>;
    gate(): Promise<void>;
  };
}

export async function chatTurn(deps: TurnDeps, rawText: string): Promise<void> {
  const { log, controls, input, state, usage, avatar, player, account } = deps;
  const text = rawText.trim();
  if (text === "") return;

  if (usage.limitReached()) {
    log.append("assistant", TIRED_TEXT);
    state.set("idle");
    log.removeTyping();
    controls.set(true);
    return;
  }

  if (hasHost()) {
    const status = await account.refreshStatus();
    if (status?.has_credentials !== true) {
      await account.gate();
      log.append("assistant", ACCOUNT_NEEDED_TEXT);
      return;
    }
  }

  player.stop();
  log.removeTyping();
  controls.set(false);
  log.append("user", text);
  input.value = "";
  log.showTyping();
  // Counted before the request: a failed request still uses up one turn.
  usage.recordUse();

  try {
    const reply = await sendTextMessage(text);
    const emotion = detectEmotion(reply);
    avatar().setEmotion(emotion);
    const audio = await generateTtsAudio(reply, emotion);
    const bytes = decodeBase64(audio.audio_base64);
    log.removeTyping();
    log.append("assistant", reply);
    state.set("speaking");
    await player.play(bytes);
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
}

/** Wires the send button, Enter and the input's focus changes (boot step 18). */
export function wireComposer(
  deps: TurnDeps,
  sendButton: HTMLButtonElement,
  onTurn: (turn: Promise<void>) => void = () => undefined,
): void {
  const { input, state } = deps;
  sendButton.addEventListener("click", () => onTurn(chatTurn(deps, input.value)));
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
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
