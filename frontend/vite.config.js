import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The pages are served by the desktop program from a custom URI scheme, so
// every reference in the build must be relative, and nothing may be fetched
// from anywhere but the program itself (fonts and icons are bundled).
export default defineConfig({
  base: './',
  plugins: [svelte()],
  resolve: {
    alias: {
      // The program's icon lives with the other desktop icons; the pages use it
      // from there instead of keeping a copy.
      '@icons': fileURLToPath(new URL('../resources/icons', import.meta.url)),
    },
  },
  build: {
    outDir: 'build',
    emptyOutDir: true,
    // The web view has no use for a preload polyfill that fetches chunks by URL.
    modulePreload: false,
    chunkSizeWarningLimit: 1024,
  },
});
