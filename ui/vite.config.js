import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const fonts = {
  'fonts/Geist-Variable.woff2': 'node_modules/geist/dist/fonts/geist-sans/Geist-Variable.woff2',
  'fonts/GeistMono-Variable.woff2': 'node_modules/geist/dist/fonts/geist-mono/GeistMono-Variable.woff2',
};

// The two fonts, served under /fonts/ beside the pages.
function geistFonts() {
  return {
    name: 'parlowen-fonts',
    generateBundle() {
      for (const [fileName, source] of Object.entries(fonts)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(here(source)) });
      }
    },
  };
}

export default defineConfig({
  plugins: [preact(), geistFonts()],
  build: {
    outDir: process.env.PARLOWEN_UI_OUT || 'dist',
    emptyOutDir: true,
    // Every script is a file: the page policy admits 'self' and their hashes only.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: here('index.html'),
        setup: here('setup.html'),
        overlay: here('overlay.html'),
        update: here('update.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{js,jsx}'],
    setupFiles: ['tests/unit/setup.js'],
    // CI runs on a loaded two-core machine: a slow test is not a failed one.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
