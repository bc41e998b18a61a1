/// <reference types="vite/client" />

// Build-time settings handed to `vite build` by the CMake build (see ui/CMakeLists.txt).
interface ImportMetaEnv {
  readonly VITE_DEFAULT_PROXY_URL?: string;
  readonly VITE_DEFAULT_GROK_URL?: string;
  readonly VITE_DEFAULT_VOICEVOX_URL?: string;
  readonly VITE_PASSWORD_RESET_URL?: string;
  readonly VITE_CONTACT_FORM_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
