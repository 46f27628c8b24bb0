import { useMutation, useQueryClient } from '@tanstack/react-query';
import { X } from 'lucide-react';
import { useState } from 'react';
import { Button, buttonStyle } from '../theme/Button';
import { ConfirmDialog } from '../theme/Dialog';
import { pendingRunsOn, requestCancel } from './cancelRequests';
import { progressCaption, progressPercent, useDownloadProgressWatch } from './progress';

// The progress of a platform's download with its cancel control. Shows nothing while inactive,
// nor before the first progress unless `preparing`.
export function DownloadProgressBar({
  platform,
  active,
  preparing = false,
}: {
  platform: string;
  active: boolean;
  preparing?: boolean;
}) {
  const progress = useDownloadProgressWatch(platform, active);
  if (!active || (!progress && !preparing)) return null;
  const percent = progress ? progressPercent(progress) : null;
  const finishing = percent === 100;
  const pulsing = percent === null || finishing;
  return (
    <div className="progress" data-progress={platform}>
      <div className="progress-row">
        <div
          className="progress-track"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent ?? undefined}
        >
          {pulsing ? (
            <div className="progress-fill progress-fill-pulse animate-pulse" />
          ) : (
            <div className="progress-fill" style={{ width: `${percent}%` }} />
          )}
        </div>
        {!finishing && <CancelDownloadDialog platform={platform} />}
      </div>
      <div className="progress-caption text-sm">{progressCaption(progress)}</div>
    </div>
  );
}

// The cancel control of a running download: a confirmation, then `requestCancel` for every run
// pending on the platform, whichever card, dialog or duty started it. Once asked, the trigger
// stays disabled for the life of the progress bar.
export function CancelDownloadDialog({ platform }: { platform: string }) {
  const [open, setOpen] = useState(false);
  const client = useQueryClient();
  const cancel = useMutation({ mutationFn: () => requestCancel(platform, pendingRunsOn(client, platform)) });
  const asked = cancel.isPending || cancel.isSuccess;
  return (
    <>
      <button
        type="button"
        className={buttonStyle('ghost', 'icon')}
        title="Cancelar download"
        aria-label="Cancelar download"
        disabled={asked}
        onClick={() => setOpen(true)}
      >
        <X size={16} aria-hidden="true" />
      </button>
      <ConfirmDialog
        open={open}
        onOpenChange={setOpen}
        className="cancel-download-panel"
        title="Cancelar o download?"
        description="O que já baixou é descartado. Dá para tentar de novo quando quiser."
        keepLabel="Voltar"
        action={
          <Button
            variant="danger"
            size="sm"
            onClick={() => {
              cancel.mutate();
              setOpen(false);
            }}
          >
            Cancelar download
          </Button>
        }
      />
    </>
  );
}
