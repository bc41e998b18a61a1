// What becomes of the user's recorded speech, whichever way it was recorded (the microphone
// button, or hands-free listening): the host transcribes it and the transcript goes through the
// chat turn; an empty transcript and a failed transcription are told in the chat.
import { chatNotice } from "../chat/errors";
import type { ChatLog } from "../chat/log";
import { transcribeAudio } from "../commands";

export const EMPTY_TRANSCRIPT_TEXT = "聞き取れませんでした。もう一度話してください。";

export const BASE64_SLICE = 32768;

/**
 * Standard Base64 of `bytes`. The bytes are turned into a binary string a slice at a time, since
 * spreading a whole recording into one call exceeds the engine's argument limit; the string is
 * then encoded whole, so the result is the Base64 of the whole recording.
 */
export function base64OfBytes(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

export interface TranscriptTurnDeps {
  log: Pick<ChatLog, "append" | "notice">;
  /** The chat turn with the transcript; resolves when it has ended. */
  turn(text: string): Promise<void>;
  account: { gate(): Promise<void> };
}

/** Transcribes `audio` (an audio file of type `mimeType`) and answers it; never rejects. */
export async function answerSpeech(
  deps: TranscriptTurnDeps,
  audio: Uint8Array,
  mimeType: string,
): Promise<void> {
  const { log, account } = deps;
  try {
    const transcript = await transcribeAudio(base64OfBytes(audio), mimeType);
    if (typeof transcript === "string" && transcript.trim() !== "") {
      await deps.turn(transcript);
    } else {
      log.append("assistant", EMPTY_TRANSCRIPT_TEXT);
    }
  } catch (reason) {
    const notice = chatNotice(reason, "the transcription");
    log.notice(notice);
    if (notice.code === "auth_required") void account.gate();
  }
}
