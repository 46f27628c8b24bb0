// The actions of an installed item: start or stop, the actions menu and its dialogs, and the
// error of the last failed action.

import { Menu } from '@base-ui/react/menu';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { Ellipsis, Folder, Play, Settings, Square, SquareTerminal, Trash2 } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { openAppFolder, startApp, stopApp, uninstallApp } from '../bridge/commands';
import { failureText } from '../bridge/pelto';
import { CATALOG_KEY, LOCAL_STATE_KEY } from '../catalog/queries';
import type { MergedItem } from '../catalog/records';
import { ConsoleDialog } from '../dialogs/ConsoleDialog';
import { SettingsDialog } from '../dialogs/SettingsDialog';
import { UninstallDialog } from '../dialogs/UninstallDialog';
import { Button, buttonStyle } from '../theme/Button';
import { ActionRow, CornerActions, DocsButton, ErrorNotice } from './CardFrame';

export type OpenDialog = 'settings' | 'console' | 'uninstall' | null;

// AppActions: the card's four actions on the machine. Their errors are the commands' texts.
export function useAppActions(platform: string) {
  const client = useQueryClient();
  const refreshLocal = () => client.invalidateQueries({ queryKey: LOCAL_STATE_KEY });
  const start = useMutation<unknown, unknown>({ mutationFn: () => startApp(platform), onSettled: () => void refreshLocal() });
  const stop = useMutation<unknown, unknown>({ mutationFn: () => stopApp(platform), onSettled: () => void refreshLocal() });
  const openFolder = useMutation<unknown, unknown>({ mutationFn: () => openAppFolder(platform) });
  const uninstall = useMutation<unknown, unknown>({
    mutationFn: () => uninstallApp(platform),
    onSettled: () => {
      void refreshLocal();
      void client.invalidateQueries({ queryKey: CATALOG_KEY });
    },
  });
  return { start, stop, openFolder, uninstall };
}

export type AppActions = ReturnType<typeof useAppActions>;

export function InstalledAppActions({
  item,
  installButton,
  installing,
}: {
  item: MergedItem;
  installButton: ReactNode;
  installing: boolean;
}) {
  const actions = useAppActions(item.platform);
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const isRuntime = item.isRuntime === true;
  const running = Boolean(item.running);
  // Start or stop, whichever the app's state offers.
  const toggle = running ? actions.stop : actions.start;
  const closeWith = (which: Exclude<OpenDialog, null>) => (open: boolean) => setDialog(open ? which : null);
  const failed = [actions.start, actions.stop, actions.openFolder, actions.uninstall].find((a) => a.isError);

  return (
    <>
      <ActionRow>
        {installButton}
        {!isRuntime && (
          <Button
            size="sm"
            variant={running ? 'outline' : 'success'}
            className="run-button"
            isLoading={toggle.isPending}
            disabled={installing}
            onClick={() => toggle.mutate()}
          >
            {running ? <Square size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
            {running ? 'Parar' : 'Iniciar'}
          </Button>
        )}
      </ActionRow>
      <CornerActions>
        <DocsButton id={item.platform} />
        <MoreActionsMenu
          isRuntime={isRuntime}
          installing={installing}
          onChoose={setDialog}
          onOpenFolder={() => actions.openFolder.mutate()}
        />
      </CornerActions>
      {failed && (
        <div className="card-row-full">
          <ErrorNotice message={failureText(failed.error)} anchor="o-app-nao-inicia" />
        </div>
      )}
      {!isRuntime && (
        <>
          <SettingsDialog item={item} open={dialog === 'settings'} onOpenChange={closeWith('settings')} />
          <ConsoleDialog item={item} open={dialog === 'console'} onOpenChange={closeWith('console')} />
        </>
      )}
      <UninstallDialog
        item={item}
        uninstall={actions.uninstall}
        installing={installing}
        open={dialog === 'uninstall'}
        onOpenChange={closeWith('uninstall')}
      />
    </>
  );
}

export function MoreActionsMenu({
  isRuntime,
  installing,
  onChoose,
  onOpenFolder,
}: {
  isRuntime: boolean;
  installing: boolean;
  onChoose: (dialog: OpenDialog) => void;
  onOpenFolder: () => void;
}) {
  return (
    <Menu.Root>
      <Menu.Trigger className={buttonStyle('ghost', 'icon')} title="Mais ações" aria-label="Mais ações">
        <Ellipsis size={16} aria-hidden="true" />
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Positioner className="menu-positioner" side="bottom" align="end" sideOffset={6}>
          <Menu.Popup className="menu-popup">
            {!isRuntime && (
              <>
                <Menu.Item className="menu-item" onClick={() => onChoose('settings')}>
                  <Settings size={16} aria-hidden="true" />
                  Configurar
                </Menu.Item>
                <Menu.Item className="menu-item" onClick={() => onChoose('console')}>
                  <SquareTerminal size={16} aria-hidden="true" />
                  Console
                </Menu.Item>
              </>
            )}
            <Menu.Item className="menu-item" onClick={onOpenFolder}>
              <Folder size={16} aria-hidden="true" />
              Abrir pasta
            </Menu.Item>
            <Menu.Separator className="menu-separator" />
            <Menu.Item className="menu-item menu-item-danger" disabled={installing} onClick={() => onChoose('uninstall')}>
              <Trash2 size={16} aria-hidden="true" />
              Desinstalar
            </Menu.Item>
          </Menu.Popup>
        </Menu.Positioner>
      </Menu.Portal>
    </Menu.Root>
  );
}
