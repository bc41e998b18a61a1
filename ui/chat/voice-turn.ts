// A spoken utterance from hands-free listening becomes a chat turn the way a push-to-talk
// recording does (voice/transcript-turn.ts); only the state at its end differs: a user already
// speaking again keeps the "listening" state.
import type { UiStateStore } from "../ui-state";
import { answerSpeech, type TranscriptTurnDeps } from "../voice/transcript-turn";
import { endTurnState } from "./turn";

export interface VoiceTurnDeps extends TranscriptTurnDeps {
  state: UiStateStore;
}

/** Transcribes `audio` (an audio file of type `mimeType`) and answers it; never rejects. */
export async function voiceTurn(
  deps: VoiceTurnDeps,
  audio: Uint8Array,
  mimeType: string,
): Promise<void> {
  deps.state.set("thinking");
  await answerSpeech(deps, audio, mimeType);
  endTurnState(deps.state);
}
