// Stand-ins for the chat proxy and the VOICEVOX engine in the real-window tests: HTTP servers on
// 127.0.0.1 that answer the paths of `routes` and record every request.
import http from "node:http";

/**
 * Starts a server; `routes` maps a path to `({ body, url, headers }) => ({ status?, type?, data })`,
 * where `body` is the request body as UTF-8 text and `headers` the request's (lower-case names).
 * Other paths get 404. Each request is recorded as `{ path, query, body (Buffer), type, auth }`.
 * A route may instead answer `{ respond(res) }` to write the response itself (a stream it holds
 * open, for example).
 */
export async function fakeService(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const body = Buffer.concat(chunks);
      requests.push({
        path: url.pathname,
        query: url.search,
        body,
        type: req.headers["content-type"] ?? "",
        auth: req.headers.authorization ?? "",
      });
      const route = routes[url.pathname];
      if (!route) return res.writeHead(404).end();
      const answer = route({ body: body.toString("utf8"), url, headers: req.headers });
      if (typeof answer.respond === "function") return answer.respond(res);
      const { status = 200, type = "application/json", data } = answer;
      res.writeHead(status, { "Content-Type": type }).end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** A JSON answer for a route. */
export const json = (value) => ({ data: JSON.stringify(value) });

/**
 * The file of a multipart/form-data upload (the first part with a filename): its name, type and
 * bytes. `body` is the request body, `type` its Content-Type header.
 */
export function uploadedFile(body, type) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type);
  if (!boundary) throw new Error(`not a multipart upload: ${type}`);
  const delimiter = Buffer.from(`--${boundary[1] ?? boundary[2]}`);
  let start = body.indexOf(delimiter);
  while (start !== -1) {
    const next = body.indexOf(delimiter, start + delimiter.length);
    if (next === -1) break;
    const part = body.subarray(start + delimiter.length + 2, next - 2); // CRLF after, CRLF before
    const split = part.indexOf("\r\n\r\n");
    const head = part.subarray(0, split).toString("utf8");
    const filename = /filename="([^"]*)"/.exec(head);
    if (filename) {
      return {
        filename: filename[1],
        type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? "",
        data: part.subarray(split + 4),
      };
    }
    start = next;
  }
  throw new Error("the upload holds no file");
}

/** The format of a PCM WAV file: { sampleRate, channels, bits, seconds }. */
export function wavFormat(data) {
  if (data.toString("latin1", 0, 4) !== "RIFF" || data.toString("latin1", 8, 12) !== "WAVE") {
    throw new Error("not a RIFF/WAVE file");
  }
  let offset = 12;
  let format = null;
  while (offset + 8 <= data.length) {
    const id = data.toString("latin1", offset, offset + 4);
    const size = data.readUInt32LE(offset + 4);
    if (id === "fmt ") {
      format = {
        encoding: data.readUInt16LE(offset + 8),
        channels: data.readUInt16LE(offset + 10),
        sampleRate: data.readUInt32LE(offset + 12),
        bits: data.readUInt16LE(offset + 22),
      };
    } else if (id === "data" && format) {
      const bytesPerSecond = format.sampleRate * format.channels * (format.bits / 8);
      return { ...format, seconds: Math.min(size, data.length - offset - 8) / bytesPerSecond };
    }
    offset += 8 + size + (size % 2);
  }
  throw new Error("the WAV file has no fmt and data chunks");
}
