// The card of an Android package: saved into a folder, or installed on a device through adb.

import { ArrowDownToLine, Check, FolderOpen, TriangleAlert } from 'lucide-react';
import { AdbInstallDialog } from '../android/AdbInstallDialog';
import { useApkDownload } from '../android/apk';
import { revealItemInDir } from '../bridge/framework';
import type { SavedArtifact } from '../bridge/records';
import { appKindOf } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import { DownloadProgressBar } from '../install/DownloadProgressBar';
import { Button } from '../theme/Button';
import { ActionRow, CardFrame, CornerActions, DocsButton, ErrorNotice, StatusDot } from './CardFrame';

export function ApkCard({ item }: { item: MergedItem }) {
  const download = useApkDownload(item);
  const saved = download.isPending ? null : (download.data ?? null);
  const status = [<span>APK</span>];
  if (item.latestVersion !== '') {
    status.push(<StatusDot />);
    status.push(
      <span className="mono" data-selectable>
        v{item.latestVersion}
      </span>,
    );
  }
  return (
    <CardFrame
      item={item}
      kind={appKindOf(item)}
      active={false}
      status={status}
      actions={
        <>
          <ActionRow>
            <AdbInstallDialog item={item} saved={download.data ?? null} />
            <Button
              size="sm"
              variant="outline"
              title="Salvar o APK numa pasta"
              disabled={!item.releaseId}
              isLoading={download.isPending}
              onClick={() => download.mutate({ controller: new AbortController() })}
            >
              <ArrowDownToLine size={14} aria-hidden="true" />
              {download.isPending ? 'Baixando…' : 'Baixar APK'}
            </Button>
          </ActionRow>
          <CornerActions>
            <DocsButton id={item.platform} />
          </CornerActions>
        </>
      }
      body={
        <>
          <DownloadProgressBar platform={item.platform} active={download.isPending} />
          {download.error && <ErrorNotice message={download.error.message} anchor="disco-cheio" />}
          {saved && <SavedFileBox file={saved} />}
        </>
      }
    />
  );
}

export function SavedFileBox({ file }: { file: SavedArtifact }) {
  return (
    <div className="saved-file">
      <div className="saved-file-row">
        <Check size={14} aria-hidden="true" className="text-ok" />
        <span className="saved-file-path mono text-xs" title={file.path} data-selectable>
          {file.path}
        </span>
        <Button variant="ghost" size="sm" aria-label="Mostrar na pasta" onClick={() => revealItemInDir(file.path).catch(() => {})}>
          <FolderOpen size={14} aria-hidden="true" />
          <span className="saved-file-words">Mostrar na pasta</span>
        </Button>
      </div>
      {!file.signed && (
        <div className="saved-file-unsigned">
          <TriangleAlert size={12} aria-hidden="true" />
          Publicado sem assinatura: o arquivo chegou inteiro, mas não dá para provar a origem.
        </div>
      )}
    </div>
  );
}
