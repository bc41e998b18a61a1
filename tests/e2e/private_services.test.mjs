// The local proxy and the built-in speech engine are private to each user. Two users at once,
// each in a session of their own (scripts/test-session.sh: own HOME, XDG folders, runtime folder,
// D-Bus session and keyring) with a stand-in model of their own, each sign up, chat and hear a
// reply through the desktop's default addresses; meanwhile a program squats the loopback ports
// the services once listened on (127.0.0.1:50180 and :50121), recording every byte it receives.
// Each user must reach their own model only, and the squatter must receive nothing.
//
// Environment: PEBBLET_BIN, PEBBLET_TEST_SESSION (scripts/test-session.sh).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const execFileAsync = promisify(execFile);
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest)`);
  return value;
};
const BINARY = env("PEBBLET_BIN");
const SESSION = env("PEBBLET_TEST_SESSION");
const USER_SCRIPT = path.join(
  path.dirname(fileURLToPath(import.meta.url)),
  "private-services-user.mjs",
);
const RETIRED_PORTS = [50180, 50121];

/** A server on 127.0.0.1:`port` that accepts everyone and records what they send. */
async function squat(port) {
  const record = { port, connections: 0, bytes: Buffer.alloc(0) };
  const server = net.createServer((socket) => {
    record.connections += 1;
    socket.on("data", (d) => (record.bytes = Buffer.concat([record.bytes, d])));
    socket.on("error", () => {});
  });
  await new Promise((resolve, reject) => {
    server.once("error", (error) =>
      reject(new Error(`cannot squat 127.0.0.1:${port}, which this test needs: ${error.message}`)),
    );
    server.listen(port, "127.0.0.1", resolve);
  });
  record.close = () => new Promise((resolve) => server.close(resolve));
  return record;
}

let squatters = [];
let users = [];

before(async () => {
  squatters = await Promise.all(RETIRED_PORTS.map(squat));
  const run = async (name) => {
    try {
      const { stdout } = await execFileAsync(
        SESSION,
        [process.execPath, USER_SCRIPT, BINARY, name],
        { maxBuffer: 16 * 1024 * 1024, timeout: 240000 },
      );
      return JSON.parse(stdout.trim().split("\n").at(-1));
    } catch (error) {
      throw new Error(`user ${name}: ${error.stderr || error.message}`, { cause: error });
    }
  };
  // At the same time: each user's services come up while the other's run.
  users = await Promise.all([run("alice"), run("bob")]);
});

after(async () => {
  for (const squatter of squatters) await squatter.close?.();
});

test("each user chats, without signing up, and hears a reply through their own services", () => {
  for (const user of users) {
    const where = `${user.name} (${user.hostStderr})`;
    assert.equal(user.account.ok?.local_proxy, true, `${where}: ${JSON.stringify(user.account)}`);
    assert.deepEqual(user.valid, { ok: true }, where);
    assert.equal(
      user.chat.ok?.assistant_text,
      user.reply,
      `${where}: ${JSON.stringify(user.chat)}`,
    );
    assert.equal(user.voice.mime, "audio/wav", `${where}: ${JSON.stringify(user.voice)}`);
    assert.ok(user.voice.bytes > 10000, `${where}: a spoken reply of ${user.voice.bytes} bytes`);
    assert.equal(user.runtime.mode, 0o700);
    assert.deepEqual(user.runtime.sockets.sort(), ["proxy.sock", "voice.sock"]);
  }
});

test("each user's model is reached by that user's proxy only", () => {
  for (const user of users) {
    assert.deepEqual(
      user.modelSaw.map((r) => [r.path, r.auth]),
      [["/v1/chat/completions", `Bearer key-of-${user.name}`]],
      `${user.name}'s model saw ${JSON.stringify(user.modelSaw)}`,
    );
  }
});

test("a program on the old loopback ports receives nothing", () => {
  for (const squatter of squatters) {
    assert.equal(
      squatter.connections,
      0,
      `127.0.0.1:${squatter.port} got ${squatter.connections} connections: ` +
        JSON.stringify(squatter.bytes.toString("latin1")),
    );
  }
});
