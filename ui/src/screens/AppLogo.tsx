import { withClass } from '../theme/classes';

export function AppLogo({ className, size = 64 }: { className?: string; size?: number | string }) {
  return (
    <img
      src="/assets/logo.png"
      alt=""
      draggable={false}
      className={withClass('app-logo', className)}
      style={{ width: size, height: size }}
    />
  );
}
