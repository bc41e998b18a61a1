import { afterEach, describe, expect, it, vi } from "vitest";

async function loadSettings(): Promise<typeof import("./build-settings")> {
  vi.resetModules();
  return import("./build-settings");
}

afterEach(() => {
  vi.unstubAllEnvs();
});

describe("build settings", () => {
  it("use the build's addresses when given", async () => {
    vi.stubEnv("VITE_DEFAULT_PROXY_URL", "http://127.0.0.1:9001");
    vi.stubEnv("VITE_DEFAULT_GROK_URL", "http://127.0.0.1:9002");
    vi.stubEnv("VITE_DEFAULT_VOICEVOX_URL", "http://127.0.0.1:9003");
    const s = await loadSettings();
    expect([s.DEFAULT_PROXY_URL, s.DEFAULT_GROK_URL, s.DEFAULT_VOICEVOX_URL]).toEqual([
      "http://127.0.0.1:9001",
      "http://127.0.0.1:9002",
      "http://127.0.0.1:9003",
    ]);
  });

  it("fall back to the CMake defaults when unset or blank", async () => {
    vi.stubEnv("VITE_DEFAULT_PROXY_URL", "");
    vi.stubEnv("VITE_DEFAULT_GROK_URL", "  ");
    vi.stubEnv("VITE_DEFAULT_VOICEVOX_URL", undefined);
    const s = await loadSettings();
    expect([s.DEFAULT_PROXY_URL, s.DEFAULT_GROK_URL, s.DEFAULT_VOICEVOX_URL]).toEqual([
      "http://proxy.pebblet.localhost",
      "https://api.x.ai",
      "http://voice.pebblet.localhost",
    ]);
  });
});
