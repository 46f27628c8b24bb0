// The frame every catalogue card shares, and the small pieces cards are made of.

import { ChevronDown, Database, Globe, Server, Smartphone, TriangleAlert, type LucideIcon } from 'lucide-react';
import { Fragment, type ReactNode } from 'react';
import { openUrl } from '../bridge/framework';
import type { Outcome } from '../bridge/records';
import { appDocsUrl, AppKindLabel, displayNameOf, type AppKind } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import { Button } from '../theme/Button';
import { ExternalLink } from '../theme/ExternalLink';
import { troubleshootingUrl } from '../theme/links';
import { cleanReleaseNotes } from './format';

const KIND_ICONS: Readonly<Record<AppKind, LucideIcon>> = {
  backend: Server,
  frontend: Globe,
  runtime: Database,
  android: Smartphone,
};

export function CardFrame({
  item,
  kind,
  active,
  status,
  actions,
  body,
}: {
  item: MergedItem;
  kind: AppKind;
  active: boolean;
  status: ReactNode[];
  actions: ReactNode;
  body: ReactNode;
}) {
  const notes = cleanReleaseNotes(item.notes);
  return (
    <li
      className="card app-card"
      data-app={item.platform}
      data-kind={kind}
      data-installed={item.installedVersion !== undefined}
      data-running={Boolean(item.running)}
    >
      <div className="card-grid">
        <div className="card-main">
          <KindTile kind={kind} active={active} />
          <div className="card-text">
            <div className="card-name-line">
              <span className="card-name">{displayNameOf(item)}</span>
              <TechnicalNameBadge id={item.platform} />
            </div>
            <div className="card-status text-xs">
              {status.map((part, index) => (
                <Fragment key={index}>{part}</Fragment>
              ))}
            </div>
          </div>
        </div>
        {actions}
      </div>
      <div className="card-body">
        {body}
        {notes !== null && <ReleaseNotes notes={notes} />}
      </div>
    </li>
  );
}

// The middle dot between parts of a status line.
export function StatusDot() {
  return (
    <span className="status-sep" aria-hidden="true">
      ·
    </span>
  );
}

export function KindTile({ kind, active }: { kind: AppKind; active: boolean }) {
  const Icon = KIND_ICONS[kind];
  return (
    <div className={`kind-tile${active ? ' active' : ''}`} title={AppKindLabel[kind]}>
      <Icon size={20} aria-hidden="true" />
    </div>
  );
}

export function TechnicalNameBadge({ id }: { id: string }) {
  return (
    <span className="tech-badge" title="Nome técnico" data-selectable>
      {id}
    </span>
  );
}

export function ActionRow({ children }: { children: ReactNode }) {
  const has = Array.isArray(children) ? children.some(Boolean) : Boolean(children);
  if (!has) return null;
  return <div className="action-row">{children}</div>;
}

export function CornerActions({ children }: { children: ReactNode }) {
  return <div className="corner-actions">{children}</div>;
}

export function DocsButton({ id }: { id: string }) {
  return (
    <Button variant="ghost" size="sm" title="Abrir a documentação no pelto-kb" onClick={() => openUrl(appDocsUrl(id)).catch(() => {})}>
      Documentação
    </Button>
  );
}

// Release notes as plain text in a collapsible block; never read as markup.
export function ReleaseNotes({ notes }: { notes: string }) {
  return (
    <details className="release-notes">
      <summary className="release-notes-summary text-xs">
        <ChevronDown size={14} className="release-notes-chevron" aria-hidden="true" />
        Notas da versão
      </summary>
      <div className="release-notes-text text-sm" data-selectable>
        {notes}
      </div>
    </details>
  );
}

export function ErrorNotice({ message, anchor }: { message: string; anchor: string }) {
  return (
    <div className="error-notice text-sm" role="alert">
      <TriangleAlert size={16} aria-hidden="true" className="notice-icon" />
      <span className="error-notice-text" data-selectable>
        {message}
      </span>
      <ExternalLink href={troubleshootingUrl(anchor)} className="text-xs notice-link">
        Como resolver
      </ExternalLink>
    </div>
  );
}

export function OutcomeNotice({ outcome }: { outcome: Outcome }) {
  return (
    <div className="outcome-notice text-sm" role="alert">
      <div className="outcome-title">
        <TriangleAlert size={16} aria-hidden="true" className="outcome-icon" />
        {outcome.status === 'rolled_back'
          ? 'A atualização falhou e foi desfeita'
          : 'A atualização falhou e não pôde ser desfeita'}
      </div>
      <p className="text-dim outcome-where" data-selectable>
        Parou em <strong>{outcome.failedStep ?? 'início'}</strong>: {outcome.error ?? ''}
      </p>
      {Array.isArray(outcome.recovery) && outcome.recovery.length > 0 && (
        <ul className="outcome-recovery text-dim" data-selectable>
          {outcome.recovery.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      )}
      <ExternalLink href={troubleshootingUrl('a-atualizacao-falhou')} className="text-xs">
        Como resolver
      </ExternalLink>
    </div>
  );
}
