// Host time of the voice commands with 1 MiB of audio, through `pebblet call -` against the
// loopback fake proxy, which also plays the VOICEVOX engine (its synthesis is a 1 MiB WAV).
// Prints a table. Run through bench/run.sh.
//
//   node bench/voice.mjs PEBBLET_BIN FAKE_PROXY_BIN
//
// Environment: BENCH_VOICE_CALLS (sequential calls per command, default 200).
import crypto from "node:crypto";
import fs from "node:fs";
import { callOnce, percentile, session, startFakeProxy, timeSequential } from "./call-session.mjs";

const [binary, fakeProxy] = process.argv.slice(2);
if (!binary || !fs.existsSync(binary) || !fakeProxy || !fs.existsSync(fakeProxy)) {
  console.error("usage: node bench/voice.mjs PEBBLET_BIN FAKE_PROXY_BIN");
  process.exit(2);
}
if (!process.env.PEBBLET_TEST_ROOT) {
  console.error("bench: run me through bench/run.sh (a private test session)");
  process.exit(2);
}
const calls = Number(process.env.BENCH_VOICE_CALLS ?? 200);

const proxy = await startFakeProxy(fakeProxy);
const env = { ...process.env, QUILLO_PROXY_URL: proxy.baseUrl };
try {
  callOnce(binary, env, "proxy_set_credentials", { accountId: "bench", password: "pw" });
  const cfg = callOnce(binary, env, "get_config");
  cfg.tts.engine = "voicevox";
  cfg.tts.base_url = proxy.baseUrl;
  callOnce(binary, env, "save_config", { cfg });

  const s = session(binary, env);
  const tts = await timeSequential(s, calls, 5, "generate_tts_audio", { text: "こんにちは", emotion: "happy" });
  const recording = crypto.randomBytes(1 << 20).toString("base64");
  const stt = await timeSequential(s, calls, 5, "transcribe_audio", {
    req: { audio_base64: recording, mime_type: "audio/mp4" },
  });
  await s.close();

  console.log("");
  console.log(`| voice commands, 1 MiB of audio, through \`pebblet call -\` (n=${calls}) | p50 | p99 |`);
  console.log("|---|---|---|");
  console.log(`| generate_tts_audio (VOICEVOX, 1 MiB WAV back) | ${percentile(tts, 50).toFixed(2)} ms | ${percentile(tts, 99).toFixed(2)} ms |`);
  console.log(`| transcribe_audio (1 MiB recording up) | ${percentile(stt, 50).toFixed(2)} ms | ${percentile(stt, 99).toFixed(2)} ms |`);
} finally {
  proxy.stop();
}
