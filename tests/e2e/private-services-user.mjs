// One user of the private-services test (private_services.test.mjs), run inside its own
// scripts/test-session.sh (own HOME, XDG folders, runtime folder, D-Bus session and keyring):
// a stand-in OpenAI-compatible model on 127.0.0.1 handed to the local proxy through
// PEBBLET_UPSTREAM_*, no sign-up (the desktop makes its own account on its own proxy), one chat
// turn and one spoken reply through `pebblet call -`, all on the desktop's default addresses. Prints one JSON line: what the user
// got, and what the user's model saw.
//
//   node private-services-user.mjs PEBBLET_BIN NAME
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";

const [binary, name] = process.argv.slice(2);
const reply = `${name}のモデルが答えたのだ。`;
const seen = [];

const model = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    seen.push({ path: req.url, auth: req.headers.authorization ?? "" });
    const answer = { choices: [{ index: 0, message: { role: "assistant", content: reply } }] };
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(answer));
  });
});
await new Promise((resolve) => model.listen(0, "127.0.0.1", resolve));

// Only this user's model reaches this user's proxy; nothing from the runner's own settings.
for (const key of Object.keys(process.env)) {
  if (/^(PEBBLET_UPSTREAM_|PEBBLET_PROXY_|PEBBLET_SMTP_)/.test(key)) delete process.env[key];
}
delete process.env.QUILLO_PROXY_URL;
delete process.env.OPENAI_API_KEY;
process.env.PEBBLET_UPSTREAM_BASE_URL = `http://127.0.0.1:${model.address().port}/v1`;
process.env.PEBBLET_UPSTREAM_API_KEY = `key-of-${name}`;
process.env.PEBBLET_UPSTREAM_CHAT_MODEL = `model-of-${name}`;
process.env.PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL = `whisper-of-${name}`;

// One host for every command, so that the services it starts stay up between them.
const host = spawn(binary, ["call", "-"], { stdio: ["pipe", "pipe", "pipe"] });
let stderr = "";
host.stderr.on("data", (d) => (stderr += d));
const answers = readline.createInterface({ input: host.stdout });
const waiting = [];
answers.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
const call = (cmd, args = {}) =>
  new Promise((resolve) => {
    waiting.push(resolve);
    host.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
  });

const result = { name, reply };
try {
  // Nothing to sign into: the account card's status says so, and the check passes at once.
  result.account = await call("proxy_get_account_status");
  result.valid = await call("proxy_validate_stored");

  result.chat = await call("send_text_message", { text: "こんにちは" });
  const voice = await call("generate_tts_audio", { text: "こんにちは", emotion: "happy" });
  result.voice = voice.ok
    ? { mime: voice.ok.mime_type, bytes: Buffer.from(voice.ok.audio_base64, "base64").length }
    : voice;
  const runtime = path.join(process.env.XDG_RUNTIME_DIR, "dev.pebblet.Pebblet");
  result.runtime = {
    mode: fs.statSync(runtime).mode & 0o777,
    sockets: fs.readdirSync(runtime).filter((f) => fs.lstatSync(path.join(runtime, f)).isSocket()),
  };
} finally {
  host.stdin.end();
  await new Promise((resolve) => host.once("exit", resolve));
  model.close();
}
result.modelSaw = seen;
result.hostStderr = stderr;
console.log(JSON.stringify(result));
