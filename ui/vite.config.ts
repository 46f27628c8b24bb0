import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { readBuildSettings, readLauncherVersion } from './build-settings.ts';

const settings = readBuildSettings(process.env);

// One page, the script of the first screens and the catalogue's own (loaded at once after the
// first), their style sheets, the two pictures of public/assets and the font files: the shell
// embeds exactly these files.
export default defineConfig({
  plugins: [react()],
  define: {
    __PELTO_SETTINGS__: JSON.stringify(settings),
    __PELTO_VERSION__: JSON.stringify(readLauncherVersion()),
  },
  // The build's settings come from the build alone (above): no .env file a developer left in ui/
  // reaches a UI the launcher embeds, nor makes it a development build.
  envDir: false,
  server: { port: 1420, strictPort: true },
  build: {
    // scripts/build-ui.sh names the folder of each launcher build; dist/ at the top by default.
    outDir: process.env.PELTO_UI_OUT_DIR || '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    chunkSizeWarningLimit: 500,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
