export function CatalogSkeleton() {
  return (
    <div className="catalog-skeleton" aria-label="Carregando" role="status">
      <div className="skeleton-bar skeleton-title animate-pulse" />
      {[0, 1, 2].map((i) => (
        <div key={i} className="card skeleton-card animate-pulse">
          <div className="skeleton-square" />
          <div className="skeleton-lines">
            <div className="skeleton-bar skeleton-quarter" />
            <div className="skeleton-bar skeleton-third" />
          </div>
        </div>
      ))}
    </div>
  );
}
