// The per-app form of editable `.env` fields, and for the store server the creation of its
// first administrator.

import { useMutation, useQuery, useQueryClient, type UseMutationResult } from '@tanstack/react-query';
import { useState } from 'react';
import { appSettings, saveAppSettings } from '../bridge/commands';
import { failureText } from '../bridge/pelto';
import type { AppSetting } from '../bridge/records';
import { displayNameOf } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import { Button } from '../theme/Button';
import { DialogBackdrop, DialogHeader, DialogPanel, ModalDialog } from '../theme/Dialog';
import { InitialAdminSection } from './InitialAdminSection';
import { SettingField } from './SettingField';

export const STORE_SERVER = 'pelto-sarn';
export const appSettingsKey = (platform: string) => ['app-settings', platform] as const;

type SaveAction = UseMutationResult<unknown, unknown, Record<string, string>>;

// The values as the query returned them, one per field.
export function returnedValues(fields: readonly AppSetting[]): Record<string, string> {
  return Object.fromEntries(fields.map((field) => [field.key, typeof field.value === 'string' ? field.value : '']));
}

export function SettingsDialog({
  item,
  open,
  onOpenChange,
}: {
  item: MergedItem;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}) {
  const client = useQueryClient();
  const platform = item.platform;
  // The save lives with the dialog, so its error shows again at the next opening.
  const save: SaveAction = useMutation({
    mutationFn: (values: Record<string, string>) => saveAppSettings(platform, values),
    onSettled: () => client.invalidateQueries({ queryKey: appSettingsKey(platform) }),
  });
  return (
    <ModalDialog open={open} onOpenChange={onOpenChange}>
      <DialogBackdrop />
      <DialogPanel className="settings-panel">
        <DialogHeader title={`Configurar ${displayNameOf(item)}`} />
        <SettingsContent item={item} save={save} close={() => onOpenChange(false)} />
      </DialogPanel>
    </ModalDialog>
  );
}

// Built when the dialog opens and dropped when it closes, with the edited values.
function SettingsContent({ item, save, close }: { item: MergedItem; save: SaveAction; close: () => void }) {
  const platform = item.platform;
  const settings = useQuery({ queryKey: appSettingsKey(platform), queryFn: () => appSettings(platform) });
  const [edited, setEdited] = useState<Record<string, string> | null>(null);
  const fields = Array.isArray(settings.data) ? settings.data : [];
  const running = Boolean(item.running);

  const shown = (field: AppSetting) => (edited ? (edited[field.key] ?? '') : typeof field.value === 'string' ? field.value : '');
  const change = (key: string, value: string) =>
    setEdited((previous) => ({ ...(previous ?? returnedValues(fields)), [key]: value }));
  const onSave = () => save.mutate(edited ?? returnedValues(fields), { onSuccess: close });

  return (
    <>
      <p className="text-xs text-faint settings-note">
        Vale só para este app, nesta máquina, e sobrevive às atualizações. Campo vazio usa o padrão do próprio app.
      </p>
      <div className="settings-fields">
        {settings.isSuccess && fields.length === 0 && (
          <p className="text-sm text-dim">Este app não expõe nada configurável.</p>
        )}
        {platform === STORE_SERVER && (
          <section className="admin-section">
            <h3 className="text-sm admin-heading">Administrador inicial</h3>
            <p className="text-xs text-faint">
              Numa instalação nova ninguém consegue entrar no sistema, porque não existe usuário para o primeiro login.
            </p>
            <InitialAdminSection running={running} />
          </section>
        )}
        {fields.map((field) => (
          <div key={field.key} className="setting-block" data-setting={field.key}>
            <div className="text-sm setting-label">{field.label}</div>
            <div className="text-xs text-faint setting-help">{field.help}</div>
            <SettingField campo={field} value={shown(field)} onChange={(value) => change(field.key, value)} />
          </div>
        ))}
      </div>
      {save.isError && (
        <p className="text-sm text-danger settings-error" role="alert" data-selectable>
          {failureText(save.error)}
        </p>
      )}
      <div className="settings-footer">
        <span className="text-xs text-faint">{running ? 'Reinicie o app para valer.' : ''}</span>
        <div className="settings-buttons">
          <Button variant="outline" size="sm" onClick={close}>
            Cancelar
          </Button>
          <Button variant="primary" size="sm" isLoading={save.isPending} onClick={onSave}>
            Salvar
          </Button>
        </div>
      </div>
    </>
  );
}
