// A spoken utterance from hands-free listening becomes a chat turn the way a push-to-talk
// recording does: the host transcribes it, and the transcript goes through the chat turn; an
// empty transcript and a failed transcription are told in the chat the same way.
import { transcribeAudio } from "../commands";
import { errorText } from "../host";
import type { UiStateStore } from "../ui-state";
import { AUTH_TEXT, EMPTY_TRANSCRIPT_TEXT, base64OfBytes } from "../voice/capture";
import { isAuthError } from "./errors";
import type { ChatLog } from "./log";
import { endTurnState } from "./turn";

export interface VoiceTurnDeps {
  state: UiStateStore;
  log: ChatLog;
  /** The chat turn with the transcript; resolves when it has ended. */
  turn(text: string): Promise<void>;
  account: { gate(): Promise<void> };
}

/** Transcribes `audio` (an audio file of type `mimeType`) and answers it; never rejects. */
export async function voiceTurn(
  deps: VoiceTurnDeps,
  audio: Uint8Array,
  mimeType: string,
): Promise<void> {
  const { state, log, account } = deps;
  state.set("thinking");
  try {
    const transcript = await transcribeAudio(base64OfBytes(audio), mimeType);
    if (typeof transcript === "string" && transcript.trim() !== "") {
      await deps.turn(transcript);
    } else {
      log.append("assistant", EMPTY_TRANSCRIPT_TEXT);
    }
  } catch (reason) {
    const text = errorText(reason);
    if (isAuthError(text)) {
      log.append("assistant", AUTH_TEXT);
      void account.gate();
    } else {
      log.append("assistant", `音声認識エラー: ${text}`);
    }
  }
  endTurnState(state);
}
