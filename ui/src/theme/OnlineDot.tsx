export function OnlineDot({ online }: { online: boolean }) {
  return (
    <span className={`online-dot${online ? ' online' : ''}`} data-online={online}>
      {online && <span className="online-dot-halo" aria-hidden="true" />}
    </span>
  );
}
