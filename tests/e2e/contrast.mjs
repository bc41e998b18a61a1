// Contrast of drawn text against its box, read from the pixels of a screen capture (PNG) rather
// than from computed styles: a control the toolkit draws itself (a select) can look nothing like
// its styles say.
import { inflateSync } from "node:zlib";

/** Decodes an 8-bit RGB or RGBA PNG (what GdkPixbuf writes) into RGBA rows. */
export function decodePng(buffer) {
  const data = new Uint8Array(buffer);
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  for (let o = 8; o + 8 <= data.length;) {
    const length = view.getUint32(o);
    const type = String.fromCharCode(...data.subarray(o + 4, o + 8));
    const body = data.subarray(o + 8, o + 8 + length);
    if (type === "IHDR") {
      width = view.getUint32(o + 8);
      height = view.getUint32(o + 12);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) {
        throw new Error(
          `unsupported PNG: depth ${depth}, colour type ${colour}, interlace ${interlace}`,
        );
      }
    } else if (type === "IDAT") {
      idat.push(body);
    }
    o += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = new Uint8Array(width * height * channels);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? out[(y - 1) * stride + i - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    for (let k = 0; k < 3; k++) rgba[p * 4 + k] = out[p * channels + k];
    rgba[p * 4 + 3] = channels === 4 ? out[p * channels + 3] : 255;
  }
  return { width, height, rgba };
}

/** WCAG relative luminance of an sRGB colour (0..255 channels). */
export function luminance([r, g, b]) {
  const lin = (v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrastRatio(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, "0")).join("")}`;

/**
 * The contrast of the text drawn in a control, read from `image` (decodePng) inside `rect`
 * ({x, y, width, height} in image pixels). The rectangle's edge (`inset` pixels: border and
 * rounded corners) is left out; the box colour is the most common colour inside, the text colour
 * the inside colour that differs most from it.
 */
export function drawnTextContrast(image, rect, { inset = 4 } = {}) {
  const { width, rgba } = image;
  const pixels = [];
  const [x0, y0] = [Math.round(rect.x), Math.round(rect.y)];
  const [x1, y1] = [Math.round(rect.x + rect.width), Math.round(rect.y + rect.height)];
  for (let y = y0 + inset; y < y1 - inset; y++) {
    for (let x = x0 + inset * 2; x < x1 - inset * 2; x++) {
      const k = (y * width + x) * 4;
      pixels.push([rgba[k], rgba[k + 1], rgba[k + 2]]);
    }
  }
  if (pixels.length === 0)
    throw new Error(`the control is too small to read: ${JSON.stringify(rect)}`);
  const counts = new Map();
  for (const p of pixels) {
    const key = hex(p);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const boxHex = [...counts].sort((x, y) => y[1] - x[1])[0][0];
  const box = [1, 3, 5].map((i) => parseInt(boxHex.slice(i, i + 2), 16));
  let best = { ratio: 1, text: box };
  for (const p of pixels) {
    const ratio = contrastRatio(p, box);
    if (ratio > best.ratio) best = { ratio, text: p };
  }
  return { ratio: best.ratio, box: boxHex, text: hex(best.text) };
}
