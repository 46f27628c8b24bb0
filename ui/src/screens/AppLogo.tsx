export function AppLogo({ className, size = 64 }: { className?: string; size?: number | string }) {
  return (
    <img
      src="/assets/logo.png"
      alt=""
      draggable={false}
      className={`app-logo${className ? ` ${className}` : ''}`}
      style={{ width: size, height: size }}
    />
  );
}
