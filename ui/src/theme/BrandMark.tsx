import { Box } from 'lucide-react';

export function BrandMark() {
  return (
    <span className="brand-mark">
      <span className="brand-word">Pelto</span>
      <span className="brand-tile">
        <Box size={14} strokeWidth={2} aria-hidden="true" />
      </span>
    </span>
  );
}
