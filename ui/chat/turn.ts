// The chat turn: what happens between the user's words and the avatar's spoken reply. Typed
// text and transcribed speech both come through here.
import { tookQuietFocus } from "../dom";
import { hasHost } from "../host";
import type { UiStateStore } from "../ui-state";
import type { ReplyPipeline, ReplyVoice } from "../voice/reply";
import type { DailyUsage } from "./daily-usage";
import { chatNotice } from "./errors";
import type { LatencyDisplay } from "./latency";
import type { ChatLog, SendControls } from "./log";

export const TIRED_TEXT = "今日は疲れて喋れないのだ。明日また話しかけてほしいのだ。";
export const ACCOUNT_NEEDED_TEXT = "アカウント設定が必要です。画面の案内に従って登録してください。";

/**
 * Whether a turn is between its start and the arrival of its reply (of the first piece, when
 * streamed): the account check and the request. The composer ignores sends meanwhile: the input still holds the words during the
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
  voice: ReplyVoice;
  replies: ReplyPipeline;
  guard: SendGuard;
  latency?: LatencyDisplay;
  account: {
    refreshStatus(): Promise<{ has_credentials: boolean } | null>;
    gate(): Promise<void>;
  };
}

/**
 * The end of a turn returns the UI state to "idle", except while a microphone is listening:
 * that is true whatever an older turn does, and a turn cut off by the user's voice ends while
 * they are still speaking.
 */
export function endTurnState(state: UiStateStore): void {
  if (state.get() !== "listening") state.set("idle");
}

export async function chatTurn(deps: TurnDeps, rawText: string): Promise<void> {
  const { log, controls, input, state, usage, voice, replies, account } = deps;
  const text = rawText.trim();
  if (text === "") return;

  if (usage.limitReached()) {
    log.append("assistant", TIRED_TEXT);
    state.set("idle");
    log.removeTyping();
    controls.set(true);
    return;
  }

  // Timed from here, as the user waits: the account check is part of the wait.
  const timer = deps.latency?.begin();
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

    // A reply still streaming or speaking is cut off where it has got to: the user goes on.
    replies.interrupt();
    const claim = voice.claim();
    log.removeTyping();
    const endTurn = controls.turnStarted();
    log.append("user", text);
    input.value = "";
    log.showTyping();
    // Counted before the request: a failed request still uses up one turn.
    usage.recordUse();

    try {
      await replies.reply({
        text,
        claim,
        timing: "with-speech",
        onReplyBegins: leaveGuard,
        ...(timer ? { marks: timer } : {}),
      });
    } catch (reason) {
      log.removeTyping();
      const notice = chatNotice(reason);
      log.notice(notice);
      // Not awaited: the gate blocks or frees sending once it has asked the host.
      if (notice.code === "auth_required") void account.gate();
    }
    timer?.finish();
    endTurnState(state);
    log.removeTyping();
    endTurn();
  } finally {
    leaveGuard();
  }
}

/**
 * Wires the send button, Enter and the input's focus changes (boot step 18). A send while a
 * turn is being checked or sent is ignored (the words stay in the input). `refresh` turns the
 * send button into the stop button and back; call it whenever the replies' `busy` changes.
 */
export function wireComposer(
  deps: TurnDeps,
  sendButton: HTMLButtonElement,
  onTurn: (turn: Promise<void>) => void = () => undefined,
): { refresh(): void } {
  const { input, state, guard, controls, replies } = deps;
  // Mouse users get what Enter gives: a click sends (cutting off a reply, as Enter does), and
  // while the companion answers with nothing typed the same button stops it.
  const answering = (): boolean => replies.busy && input.value.trim() === "";
  const refresh = (): void => controls.showStop(answering());
  sendButton.addEventListener("click", () => {
    // Judged now, not from the label: words may have been put in without an input event.
    if (answering()) {
      replies.interrupt();
      return;
    }
    if (!guard.busy) onTurn(chatTurn(deps, input.value));
  });
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    if (guard.busy) return;
    onTurn(chatTurn(deps, input.value));
    if (state.get() === "typing") state.set("idle");
  });
  // The focus the page itself gives the composer (at start, back from a card) is not the user
  // starting to write: small talk may still begin until they type.
  input.addEventListener("focus", () => {
    if (tookQuietFocus(input)) return;
    if (state.get() === "idle") state.set("typing");
  });
  input.addEventListener("input", () => {
    if (state.get() === "idle") state.set("typing");
    refresh();
  });
  input.addEventListener("blur", () => {
    if (state.get() === "typing") state.set("idle");
  });
  return { refresh };
}
