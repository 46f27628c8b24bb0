// RefreshAll: the header's refresh. Fetches again, at once, the catalogue, the launcher update
// check, the local state and the heartbeat of every branch shown; a fetch already running starts
// anew.

import { useIsFetching, useQueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import { CATALOG_KEY, HEARTBEAT_KEY, LAUNCHER_UPDATE_KEY, LOCAL_STATE_KEY } from '../catalog/queries';

export function useRefreshAll() {
  const client = useQueryClient();
  const catalogFetching = useIsFetching({ queryKey: CATALOG_KEY });
  const updateFetching = useIsFetching({ queryKey: LAUNCHER_UPDATE_KEY });
  const refresh = useCallback(() => {
    for (const queryKey of [CATALOG_KEY, LAUNCHER_UPDATE_KEY, LOCAL_STATE_KEY, [HEARTBEAT_KEY]]) {
      void client.refetchQueries({ queryKey, type: 'active' }, { cancelRefetch: true });
    }
  }, [client]);
  return { refresh, isRefreshing: catalogFetching + updateFetching > 0 };
}
