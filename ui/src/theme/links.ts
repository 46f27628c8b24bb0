// Addresses of the maker's documentation site and legal pages (build settings).

import { settings } from '../settings';

export const DOCS_BASE_URL = settings.docsUrl;

export function docsBaseUrl(): string {
  return DOCS_BASE_URL;
}

export function troubleshootingUrl(anchor: string): string {
  return `${DOCS_BASE_URL}/instalacao/resolver-problemas#${anchor}`;
}

export function usbGuideUrl(anchor?: string): string {
  const base = `${DOCS_BASE_URL}/instalacao/instalar-pelo-cabo-usb`;
  return anchor ? `${base}#${anchor}` : base;
}

export const LegalLinks = {
  terms: settings.termsUrl,
  privacy: settings.privacyUrl,
} as const;
