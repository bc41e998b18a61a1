// Service addresses fixed at build time. The CMake cache variables PEBBLET_DEFAULT_*_URL are the
// one source for host and page; the fallbacks below equal their defaults so that a plain
// `npm run build` or `npm run dev` gives the same page.

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed ? trimmed : fallback;
}

/**
 * Base URL of the chat proxy (the `openai.base_url` default): the local proxy the host runs for
 * this user alone and reaches over its private socket.
 */
export const DEFAULT_PROXY_URL = setting(
  import.meta.env.VITE_DEFAULT_PROXY_URL,
  "http://proxy.pebblet.localhost",
);

/** Base URL of the xAI Grok API (the `grok.base_url` default). */
export const DEFAULT_GROK_URL = setting(import.meta.env.VITE_DEFAULT_GROK_URL, "https://api.x.ai");

/**
 * Base URL of the VOICEVOX engine (the `tts.base_url` default and repair value): the built-in
 * engine, which the host starts on demand and reaches over its private socket.
 */
export const DEFAULT_VOICEVOX_URL = setting(
  import.meta.env.VITE_DEFAULT_VOICEVOX_URL,
  "http://voice.pebblet.localhost",
);

/**
 * Proxy addresses that earlier versions stored as the default (the placeholder, then the local
 * proxy's loopback port); they are read as the default.
 */
export const RETIRED_PROXY_URLS: readonly string[] = [
  "https://proxy.pebblet.invalid",
  "http://127.0.0.1:50180",
];

/** The same for the VOICEVOX engine (the placeholder, then the built-in engine's port). */
export const RETIRED_VOICEVOX_URLS: readonly string[] = [
  "https://voicevox.pebblet.invalid",
  "http://127.0.0.1:50121",
];

/**
 * The proxy operator's password-reset page, opened from the account overlay; empty (the link is
 * hidden) unless a build gives one: the local proxy has no such page.
 */
export const PASSWORD_RESET_URL = setting(import.meta.env.VITE_PASSWORD_RESET_URL, "");

/**
 * The maker's contact form, opened from the settings overlay; empty (the link and its heading are
 * hidden) unless a build gives one.
 */
export const CONTACT_FORM_URL = setting(import.meta.env.VITE_CONTACT_FORM_URL, "");
