import type { MouseEvent, ReactNode } from 'react';
import { openUrl } from '../bridge/framework';
import { withClass } from './classes';

// A link that never navigates the window: a click hands the address to the user's browser or
// mail program through the opener. A failure to open is not shown.
export function ExternalLink({ href, children, className }: { href: string; children: ReactNode; className?: string }) {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    openUrl(href).catch(() => {});
  };
  return (
    <a href={href} onClick={onClick} className={withClass('external-link', className)} rel="noreferrer">
      {children}
    </a>
  );
}
