// The start-up card: says the page is running and what the host answered.

export interface CardElements {
  running: HTMLElement;
  detail: HTMLElement;
}

/** Finds the card's elements; null when the page lacks them. */
export function findCard(doc: Document): CardElements | null {
  const running = doc.getElementById("status-running");
  const detail = doc.getElementById("status-detail");
  return running && detail ? { running, detail } : null;
}

/** A short summary of a configuration answer: its provider and the user's status. */
export function describeConfig(cfg: unknown): string {
  const record = typeof cfg === "object" && cfg !== null ? (cfg as Record<string, unknown>) : {};
  const field = (key: string): string => {
    const value = record[key];
    return typeof value === "string" && value !== "" ? value : "(なし)";
  };
  return `provider: ${field("provider")} / status: ${field("status")}`;
}

export function showConfig(card: CardElements, cfg: unknown): void {
  card.running.textContent = "Pebblet は起動しています。";
  card.detail.textContent = describeConfig(cfg);
  card.detail.classList.remove("is-error");
}

export function showError(card: CardElements, text: string): void {
  card.running.textContent = "Pebblet は起動しています。";
  card.detail.textContent = `エラー: ${text}`;
  card.detail.classList.add("is-error");
}
