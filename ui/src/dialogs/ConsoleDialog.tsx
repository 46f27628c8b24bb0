// The live tail of an app's log.

import { useQuery } from '@tanstack/react-query';
import { useLayoutEffect, useRef } from 'react';
import { readAppLog } from '../bridge/commands';
import { displayNameOf } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import { DialogBackdrop, DialogHeader, DialogPanel, ModalDialog } from '../theme/Dialog';

export const APP_LOG_POLL_MS = 1_500;
export const appLogKey = (platform: string) => ['app-log', platform] as const;

// AppLogQuery: read while the console is open, every 1.5 s, never two reads at once.
export function useAppLogQuery(platform: string, open: boolean) {
  return useQuery({
    queryKey: appLogKey(platform),
    queryFn: () => readAppLog(platform),
    enabled: open,
    refetchInterval: open ? APP_LOG_POLL_MS : false,
    refetchIntervalInBackground: false,
  });
}

export function ConsoleDialog({
  item,
  open,
  onOpenChange,
}: {
  item: MergedItem;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}) {
  return (
    <ModalDialog open={open} onOpenChange={onOpenChange}>
      <DialogBackdrop />
      <DialogPanel className="console-panel">
        <DialogHeader title={`Console · ${displayNameOf(item)}`} />
        <ConsoleText platform={item.platform} />
      </DialogPanel>
    </ModalDialog>
  );
}

// Mounted only while the dialog is open, so its query runs only then.
function ConsoleText({ platform }: { platform: string }) {
  const log = useAppLogQuery(platform, true);
  const block = useRef<HTMLDivElement>(null);
  const text = typeof log.data === 'string' ? log.data : '';

  // After every render the newest line is in view.
  useLayoutEffect(() => {
    const element = block.current;
    if (element) element.scrollTop = element.scrollHeight;
  });

  return (
    <div ref={block} className="console-text" data-selectable>
      {text !== '' ? text : log.isFetching ? 'Carregando…' : 'Nada aqui ainda.'}
    </div>
  );
}
