// Debian's Chromium for the page tests, with its profile, caches and crash reports in a throw-away
// home of the test's own, never the user's.
import path from "node:path";
import { chromium } from "playwright-core";

/** Launches Chromium with HOME and the XDG folders under `home`; `options` as chromium.launch. */
export function launchChromium(home, options) {
  const sub = (name) => path.join(home, name);
  return chromium.launch({
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: sub("config"),
      XDG_CACHE_HOME: sub("cache"),
      XDG_DATA_HOME: sub("data"),
    },
    executablePath: process.env.PEBBLET_CHROMIUM ?? "/usr/bin/chromium",
    ...options,
  });
}
