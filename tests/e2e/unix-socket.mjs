// HTTP over the local services' Unix sockets, for the tests and benchmarks that talk to the
// desktop's own speech engine or proxy directly.
import http from "node:http";
import net from "node:net";

/** Whether a server accepts connections on the Unix socket at `socketPath`. */
export function socketAnswers(socketPath) {
  return new Promise((resolve) => {
    const socket = net.connect({ path: socketPath });
    const settle = (answers) => {
      socket.destroy();
      resolve(answers);
    };
    socket.once("connect", () => settle(true));
    socket.once("error", () => settle(false));
    socket.setTimeout(2000, () => settle(false));
  });
}

/**
 * One request over the Unix socket at `socketPath`: `{ status, body }` (the body as text), or
 * `{ status, bytes }` with `binary`. The Host header names the service as the desktop does.
 */
export function unixRequest(
  socketPath,
  { method = "POST", path = "/", headers = {}, body, host = "localhost", binary = false } = {},
) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { socketPath, method, path, headers: { Host: host, ...headers } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const bytes = Buffer.concat(chunks);
          resolve(
            binary
              ? { status: res.statusCode, bytes }
              : { status: res.statusCode, body: bytes.toString("utf8") },
          );
        });
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}
