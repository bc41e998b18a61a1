// Page entry: waits for the document, then asks the host for its configuration and shows the
// answer on the start-up card.
import "./style.css";
import { errorText, invoke } from "./host";
import { findCard, showConfig, showError } from "./status-card";

async function boot(): Promise<void> {
  const card = findCard(document);
  if (!card) return;
  try {
    showConfig(card, await invoke<unknown>("get_config"));
  } catch (reason) {
    showError(card, errorText(reason));
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void boot(), { once: true });
} else {
  void boot();
}
