import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { readBuildSettings, readLauncherVersion } from '../../../build-settings.ts';

export default defineConfig({
  root: import.meta.dirname,
  plugins: [react()],
  define: {
    __PELTO_SETTINGS__: JSON.stringify(readBuildSettings({})),
    __PELTO_VERSION__: JSON.stringify(readLauncherVersion()),
  },
  logLevel: 'warn',
});
