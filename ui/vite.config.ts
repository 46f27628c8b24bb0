import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { readBuildSettings } from './build-settings.ts';

const settings = readBuildSettings(process.env);

// One page, one script module, one style sheet, the two pictures of public/assets and the font
// files: the shell embeds exactly these files.
export default defineConfig({
  plugins: [react()],
  define: {
    __PELTO_SETTINGS__: JSON.stringify(settings),
  },
  server: { port: 1420, strictPort: true },
  build: {
    // scripts/build-ui.sh names the folder of each launcher build; dist/ at the top by default.
    outDir: process.env.PELTO_UI_OUT_DIR || '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    // One script file by design (the asset table holds one); it is larger than Vite's hint.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
