// Stand-ins for the chat proxy and the VOICEVOX engine in the real-window tests: HTTP servers on
// 127.0.0.1 that answer the paths of `routes` and record every request.
import http from "node:http";

/**
 * Starts a server; `routes` maps a path to `({ body, url }) => ({ status?, type?, data })`, where
 * `body` is the request body as UTF-8 text. Other paths get 404. Each request is recorded as
 * `{ path, query, body (Buffer), type, auth }`.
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
      const {
        status = 200,
        type = "application/json",
        data,
      } = route({ body: body.toString("utf8"), url });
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
