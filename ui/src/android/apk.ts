// Android packages: saved into a folder the user picks, or handed to a device through adb.

import { useMutation } from '@tanstack/react-query';
import { adbInstall, downloadArtifact, downloadFolder, logLine } from '../bridge/commands';
import { chooseFolder } from '../bridge/framework';
import { failureText } from '../bridge/pelto';
import type { ArtifactRequest, SavedArtifact } from '../bridge/records';
import type { MergedItem } from '../catalog/records';
import { isCancellation, throwIfCancelled, type Cancellable } from '../install/cancelRequests';
import { NO_RELEASE_TEXT } from '../install/installFlow';
import { fetchReleaseDownload } from '../install/releaseDownload';

export type ApkItem = Pick<MergedItem, 'platform' | 'releaseId' | 'displayName'>;

// The keys of the package's runs in the query cache, by which the cancel control finds them.
export const apkDownloadKey = (platform: string) => ['apk-download', platform] as const;
export const adbInstallKey = (platform: string) => ['adb-install', platform] as const;

// Every UTF-16 code unit outside A–Z, a–z, 0–9, ".", "_" and "-" becomes "-".
function cleanNamePart(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]/gu, (unit) => '-'.repeat(unit.length));
}

// The file name asked of the backend: platform, "-", version, "." and the extension of the
// address's path (1 to 8 letters or digits, lowered), else "apk".
export function apkFileName(platform: string, version: string, url: string): string {
  const path = url.split(/[?#]/, 1)[0] ?? '';
  const match = /\.([A-Za-z0-9]{1,8})$/.exec(path);
  const extension = match?.[1] ? match[1].toLowerCase() : 'apk';
  return `${cleanNamePart(platform)}-${cleanNamePart(version)}.${extension}`;
}

// Fetches the package's address from the cloud and has the backend save it into `folder`;
// fails with "cancelado pelo usuário" when `signal` was aborted meanwhile.
export async function downloadApkTo(item: ApkItem, folder: string, signal: AbortSignal): Promise<SavedArtifact> {
  if (!item.releaseId) throw new Error(NO_RELEASE_TEXT);
  const release = await fetchReleaseDownload(item.releaseId, 'any', null, 'apk');
  throwIfCancelled(signal);
  const request: ArtifactRequest = {
    platform: item.platform,
    fileName: apkFileName(item.platform, release.version, release.url),
    directory: folder,
    url: release.url,
    sha256: release.sha256,
    ...(release.signature ? { signature: release.signature } : {}),
  };
  return downloadArtifact(request);
}

// ApkDownload, one run: the saved file, or nothing when the user closed the folder picker or
// cancelled the download (`signal`); fails with an error whose message is the failure text.
export async function runApkDownload(item: ApkItem, signal: AbortSignal): Promise<SavedArtifact | null> {
  const platform = item.platform;
  try {
    if (!item.releaseId) throw new Error(NO_RELEASE_TEXT);
    const start = await downloadFolder();
    const name = item.displayName ?? platform;
    const chosen = await chooseFolder({ title: `Onde salvar o ${name}`, defaultPath: start });
    if (typeof chosen !== 'string' || chosen === '') return null;
    const saved = await downloadApkTo(item, chosen, signal);
    await logLine(`baixar ${platform} ok — ${saved.path}`);
    return saved;
  } catch (error) {
    const text = failureText(error);
    if (isCancellation(text)) {
      await logLine(`baixar ${platform} — cancelado pela loja`);
      return null;
    }
    await logLine(`baixar ${platform} FALHOU: ${text}`);
    throw new Error(text);
  }
}

// Each run is started with a controller of its own: `mutate({ controller: new AbortController() })`.
export function useApkDownload(item: ApkItem) {
  return useMutation<SavedArtifact | null, Error, Cancellable>({
    mutationKey: apkDownloadKey(item.platform),
    mutationFn: ({ controller }) => runApkDownload(item, controller.signal),
  });
}

// The variables of one adb run: the device and the run's controller.
export interface AdbInstallRun extends Cancellable {
  serial: string;
}

// AdbInstall, one run for a device: the package is the card's saved file, else the one this
// dialog downloaded last, else a fresh download into the download folder (which `signal` stops).
export async function runAdbInstall(
  item: ApkItem,
  serial: string,
  saved: SavedArtifact | null,
  last: { current: SavedArtifact | null },
  signal: AbortSignal,
): Promise<null> {
  const pkg = saved ?? last.current ?? (await downloadApkTo(item, await downloadFolder(), signal));
  last.current = pkg;
  await logLine(`adb ${item.platform} → ${serial}: ${pkg.path}`);
  await adbInstall(serial, pkg.path);
  return null;
}

export interface StateHelp {
  texto: string;
  ancora: string;
}

export const DeviceStateHelp: Readonly<Record<string, StateHelp>> = {
  unauthorized: {
    texto: 'Desbloqueie o aparelho e toque em Permitir',
    ancora: 'o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado',
  },
  offline: { texto: 'Sem resposta. Reconecte o cabo ou reinicie o ADB', ancora: 'o-aparelho-aparece-como-offline' },
  'no-permissions': { texto: 'O sistema bloqueou o acesso USB', ancora: 'linux-aparelho-sem-permissao' },
  recovery: { texto: 'Em modo de recuperação. Reinicie o aparelho', ancora: 'o-aparelho-nao-aparece' },
  sideload: { texto: 'Em modo de recuperação. Reinicie o aparelho', ancora: 'o-aparelho-nao-aparece' },
  bootloader: { texto: 'Em modo bootloader. Reinicie o aparelho', ancora: 'o-aparelho-nao-aparece' },
};

export function stateHelpOf(state: string): StateHelp | undefined {
  return Object.prototype.hasOwnProperty.call(DeviceStateHelp, state) ? DeviceStateHelp[state] : undefined;
}

export interface HelpStep {
  titulo: string;
  texto: string;
  ancora: string;
}

export const UsbHelpSteps: readonly HelpStep[] = [
  {
    titulo: 'Use um cabo de dados',
    texto: 'Muitos cabos só carregam. Teste outro cabo e ligue direto numa porta do computador, sem hub ou extensão.',
    ancora: 'o-aparelho-nao-aparece',
  },
  {
    titulo: 'Ligue a depuração USB',
    texto:
      'Configurações › Sobre o telefone › toque 7 vezes em Número da versão. Depois, Sistema › Opções do desenvolvedor › Depuração USB.',
    ancora: 'ligar-a-depuracao-usb',
  },
  {
    titulo: 'Aceite a autorização no aparelho',
    texto:
      'Com a tela desbloqueada, aparece "Permitir depuração USB?". Marque "Sempre permitir deste computador" e toque em Permitir.',
    ancora: 'o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado',
  },
  {
    titulo: 'Troque o modo USB',
    texto:
      'Puxe a barra de notificações, toque em "Carregando este dispositivo via USB" e escolha "Transferência de arquivos".',
    ancora: 'o-aparelho-nao-aparece',
  },
  {
    titulo: 'No Windows, instale o driver do fabricante',
    texto:
      'Samsung, Motorola, LG e outras marcas precisam do driver USB próprio para o Windows enxergar a depuração.',
    ancora: 'windows-driver-usb-do-fabricante',
  },
  {
    titulo: 'Ainda nada?',
    texto:
      'Clique em Reiniciar ADB. No aparelho, desligue e ligue a depuração USB, ou use "Revogar autorizações de depuração USB" e conecte de novo.',
    ancora: 'ainda-nao-funcionou',
  },
];
