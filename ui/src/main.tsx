import './theme/fonts.css';
import './theme/theme.css';
import './screens/screens.css';
import './cards/cards.css';
import { QueryClientProvider } from '@tanstack/react-query';
import { createRoot } from 'react-dom/client';
import { initErrorReporting } from './errors/errorReporting';
import { uiQueryCache } from './query/cache';
import { RootView } from './screens/RootView';
import { alignHalos } from './theme/motion';

initErrorReporting();
alignHalos();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <QueryClientProvider client={uiQueryCache}>
      <RootView />
    </QueryClientProvider>,
  );
}
