// The two dialog kinds and their chrome. A dialog is opened and closed by its owner through
// `open` and `onOpenChange`: every close request is reported, and it closes only when the owner
// clears the flag. "dialog" closes on Escape and on a press outside; "alert" only on Escape.

import { AlertDialog } from '@base-ui/react/alert-dialog';
import { Dialog } from '@base-ui/react/dialog';
import { X } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button, buttonStyle } from './Button';
import { withClass } from './classes';

export type DialogKind = 'dialog' | 'alert';

interface DialogProps {
  kind?: DialogKind;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children: ReactNode;
}

// A modal of either kind, without chrome; `DialogBackdrop` and `DialogPanel` draw it.
export function ModalDialog({ kind = 'dialog', open, onOpenChange, children }: DialogProps) {
  const Root = kind === 'alert' ? AlertDialog.Root : Dialog.Root;
  const Portal = kind === 'alert' ? AlertDialog.Portal : Dialog.Portal;
  return (
    <Root open={open} onOpenChange={(next) => onOpenChange(next)}>
      <Portal>{children}</Portal>
    </Root>
  );
}

// The backdrop of a dialog. A dialog opened over another one draws no backdrop of its own
// unless `nested` asks for it (a dialog whose chrome covers the one below).
export function DialogBackdrop({
  kind = 'dialog',
  className = 'dialog-backdrop',
  nested = false,
}: {
  kind?: DialogKind;
  className?: string;
  nested?: boolean;
}) {
  const Backdrop = kind === 'alert' ? AlertDialog.Backdrop : Dialog.Backdrop;
  return <Backdrop className={className} forceRender={nested} />;
}

// The props of a part of a dialog: its kind, classes of its own and what it holds.
interface PartProps {
  kind?: DialogKind;
  className?: string;
  children: ReactNode;
}

export function DialogPanel({ kind = 'dialog', className, children }: PartProps) {
  const Popup = kind === 'alert' ? AlertDialog.Popup : Dialog.Popup;
  return <Popup className={withClass('dialog-panel', className)}>{children}</Popup>;
}

export function DialogTitle({ kind = 'dialog', className, children }: PartProps) {
  const Title = kind === 'alert' ? AlertDialog.Title : Dialog.Title;
  return <Title className={withClass('dialog-title', className)}>{children}</Title>;
}

export function DialogDescription({ kind = 'dialog', className, children }: PartProps) {
  const Description = kind === 'alert' ? AlertDialog.Description : Dialog.Description;
  return <Description className={className}>{children}</Description>;
}

export function DialogHeader({ kind = 'dialog', title }: { kind?: DialogKind; title: ReactNode }) {
  const Close = kind === 'alert' ? AlertDialog.Close : Dialog.Close;
  return (
    <div className="dialog-header">
      <DialogTitle kind={kind}>{title}</DialogTitle>
      <Close className={buttonStyle('ghost', 'icon')} aria-label="Fechar">
        <X size={16} aria-hidden="true" />
      </Close>
    </div>
  );
}

// A question before an action, as an alert: what the action does, a button that leaves things
// as they are and closes, and the action's own button.
export function ConfirmDialog({
  open,
  onOpenChange,
  className,
  actionsClassName,
  title,
  description,
  keepLabel,
  action,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  className: string;
  actionsClassName?: string;
  title: ReactNode;
  description: ReactNode;
  keepLabel: string;
  action: ReactNode;
}) {
  return (
    <ModalDialog kind="alert" open={open} onOpenChange={onOpenChange}>
      <DialogBackdrop kind="alert" />
      <DialogPanel kind="alert" className={className}>
        <DialogTitle kind="alert">{title}</DialogTitle>
        <DialogDescription kind="alert" className="text-sm text-dim dialog-description">
          {description}
        </DialogDescription>
        <div className={withClass('dialog-actions', actionsClassName)}>
          <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
            {keepLabel}
          </Button>
          {action}
        </div>
      </DialogPanel>
    </ModalDialog>
  );
}
