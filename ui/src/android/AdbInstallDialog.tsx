// Installing an Android package on a device attached by USB: the live device list, per-state
// help, the adb server restart and the troubleshooting steps.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { ChevronDown, CircleCheck, CircleHelp, RotateCw, Smartphone, TriangleAlert, Usb } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { adbDevices, adbRestart } from '../bridge/commands';
import { failureText } from '../bridge/pelto';
import type { AdbDevice, SavedArtifact } from '../bridge/records';
import { displayNameOf } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import { DownloadProgressBar } from '../install/DownloadProgressBar';
import { Button } from '../theme/Button';
import { DialogBackdrop, DialogDescription, DialogHeader, DialogPanel, ModalDialog } from '../theme/Dialog';
import { ExternalLink } from '../theme/ExternalLink';
import { usbGuideUrl } from '../theme/links';
import { adbInstallKey, runAdbInstall, stateHelpOf, UsbHelpSteps, type AdbInstallRun } from './apk';

export const ADB_DEVICES_KEY = ['adb-devices'] as const;
export const ADB_POLL_MS = 2_000;
export const BUNDLED_ADB_LABEL = 'ADB embutido · platform-tools r37.0.1';

// AdbDevicesQuery: the device list, polled every 2 s while `open`.
export function useAdbDevicesQuery(open: boolean) {
  return useQuery({
    queryKey: ADB_DEVICES_KEY,
    queryFn: () => adbDevices(),
    enabled: open,
    refetchInterval: open ? ADB_POLL_MS : false,
  });
}

function AlertBox({ children }: { children: ReactNode }) {
  return (
    <div className="alert-box text-sm" role="alert">
      <TriangleAlert size={16} aria-hidden="true" className="notice-icon" />
      <div data-selectable>{children}</div>
    </div>
  );
}

export function AdbInstallDialog({ item, saved }: { item: MergedItem; saved: SavedArtifact | null }) {
  const [open, setOpen] = useState(false);
  const client = useQueryClient();
  const devices = useAdbDevicesQuery(open);
  const lastDownloaded = useRef<SavedArtifact | null>(null);
  const install = useMutation<null, unknown, AdbInstallRun>({
    mutationKey: adbInstallKey(item.platform),
    mutationFn: ({ serial, controller }) => runAdbInstall(item, serial, saved, lastDownloaded, controller.signal),
  });
  const restart = useMutation<unknown, unknown, void>({
    mutationFn: () => adbRestart(),
    onSettled: () => client.invalidateQueries({ queryKey: ADB_DEVICES_KEY }),
  });
  const scan = devices.data;
  const hasAdb = Boolean(scan?.adbPath);
  const name = displayNameOf(item);

  let area: ReactNode;
  if (devices.isError) {
    area = <AlertBox>{failureText(devices.error)}</AlertBox>;
  } else if (!scan) {
    area = (
      <div className="adb-searching text-sm text-dim">
        <span className="ring-spinner" aria-hidden="true" />
        Procurando aparelhos…
      </div>
    );
  } else if (!scan.adbPath) {
    area = <AlertBox>O ADB embutido no launcher não foi encontrado. Reinstale o launcher para recuperá-lo.</AlertBox>;
  } else if (scan.devices.length === 0) {
    area = (
      <div className="adb-waiting">
        <span className="adb-waiting-icon">
          <span className="adb-waiting-ring" aria-hidden="true" />
          <Usb size={20} aria-hidden="true" />
        </span>
        <div className="text-sm">Aguardando um aparelho…</div>
        <div className="text-xs text-faint">Nada apareceu? Veja o passo a passo abaixo.</div>
      </div>
    );
  } else {
    area = (
      <ul className="adb-devices">
        {scan.devices.map((device) => (
          <AdbDeviceRow
            key={device.serial}
            aparelho={device}
            isInstalling={install.isPending && install.variables?.serial === device.serial}
            isDone={install.isSuccess && install.variables?.serial === device.serial}
            disabled={install.isPending}
            onInstall={() => install.mutate({ serial: device.serial, controller: new AbortController() })}
          />
        ))}
      </ul>
    );
  }

  return (
    <>
      <Button
        size="sm"
        variant="primary"
        title="Instalar direto no aparelho conectado por cabo USB"
        disabled={!item.releaseId}
        onClick={() => setOpen(true)}
      >
        <Smartphone size={14} aria-hidden="true" />
        Instalar no aparelho
      </Button>
      <ModalDialog open={open} onOpenChange={setOpen}>
        <DialogBackdrop />
        <DialogPanel className="adb-panel">
          <DialogHeader title={`Instalar ${name} pelo cabo USB`} />
          <DialogDescription className="text-sm text-dim dialog-description">
            Ligue o aparelho Android no computador pelo cabo USB, com a depuração USB ativa e a tela desbloqueada. A lista
            atualiza sozinha.
          </DialogDescription>
          <div className="adb-area">{area}</div>
          <DownloadProgressBar platform={item.platform} active={install.isPending} />
          {install.isError && (
            <div className="alert-box text-sm" role="alert">
              <TriangleAlert size={16} aria-hidden="true" className="notice-icon" />
              <div>
                <span data-selectable>{failureText(install.error)}</span>{' '}
                <ExternalLink href={usbGuideUrl('erros-na-instalacao')}>Ver soluções</ExternalLink>
              </div>
            </div>
          )}
          {hasAdb && scan && <UsbHelpPanel abertoDePrimeira={!scan.devices.some((d) => d.state === 'device')} />}
          <div className="adb-footer">
            <span className="adb-path text-sm text-faint" title={scan?.adbPath ?? undefined}>
              {scan?.adbPath ? (scan.bundled ? BUNDLED_ADB_LABEL : scan.adbPath) : ''}
            </span>
            <Button
              size="sm"
              variant="ghost"
              title="Encerra e reabre o serviço do ADB"
              isLoading={restart.isPending}
              disabled={!hasAdb}
              onClick={() => restart.mutate()}
            >
              <RotateCw size={14} aria-hidden="true" />
              Reiniciar ADB
            </Button>
          </div>
        </DialogPanel>
      </ModalDialog>
    </>
  );
}

export function AdbDeviceRow({
  aparelho,
  isInstalling,
  isDone,
  disabled,
  onInstall,
}: {
  aparelho: AdbDevice;
  isInstalling: boolean;
  isDone: boolean;
  disabled: boolean;
  onInstall: () => void;
}) {
  const ready = aparelho.state === 'device';
  const help = stateHelpOf(aparelho.state);
  return (
    <li className="adb-device" data-serial={aparelho.serial} data-state={aparelho.state}>
      <Smartphone size={20} aria-hidden="true" className={ready ? 'adb-device-icon' : 'adb-device-icon dim'} />
      <div className="adb-device-text">
        <div className="adb-device-model" data-selectable>
          {aparelho.model ?? 'Aparelho Android'}
        </div>
        <div className="adb-device-line text-sm">
          <span className="mono" data-selectable>
            {aparelho.serial}
          </span>
          {!ready && (
            <>
              {' · '}
              <span className="text-warn">{help?.texto ?? aparelho.state}</span>{' '}
              <ExternalLink href={usbGuideUrl(help?.ancora ?? 'o-aparelho-nao-aparece')}>ajuda</ExternalLink>
            </>
          )}
        </div>
      </div>
      {isDone ? (
        <span className="adb-done text-sm text-ok">
          <CircleCheck size={16} aria-hidden="true" />
          Instalado
        </span>
      ) : (
        <Button size="sm" variant="outline" isLoading={isInstalling} disabled={!ready || disabled} onClick={onInstall}>
          {isInstalling ? 'Instalando…' : 'Instalar'}
        </Button>
      )}
    </li>
  );
}

export function UsbHelpPanel({ abertoDePrimeira }: { abertoDePrimeira: boolean }) {
  const [open, setOpen] = useState(abertoDePrimeira);
  useEffect(() => {
    setOpen(abertoDePrimeira);
  }, [abertoDePrimeira]);
  return (
    <details className="usb-help" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary className="usb-help-summary text-sm">
        <CircleHelp size={16} aria-hidden="true" />
        O aparelho não aparece?
        <ChevronDown size={14} aria-hidden="true" className="usb-help-chevron" />
      </summary>
      <ol className="usb-help-steps">
        {UsbHelpSteps.map((step, index) => (
          <li key={step.titulo} className="usb-help-step">
            <span className="usb-help-number">{index + 1}</span>
            <div>
              <div className="usb-help-title text-sm">{step.titulo}</div>
              <div className="text-xs text-dim">
                {step.texto} <ExternalLink href={usbGuideUrl(step.ancora)}>Detalhes</ExternalLink>
              </div>
            </div>
          </li>
        ))}
      </ol>
      <p className="text-xs text-dim usb-help-guide">
        Guia completo, com o caminho dos menus em cada marca:{' '}
        <ExternalLink href={usbGuideUrl()}>Instalar pelo cabo USB</ExternalLink>
      </p>
    </details>
  );
}
