// HeartbeatDuty: tells the cloud, per branch, what this machine is and runs. Silent on failure.

import { useQuery } from '@tanstack/react-query';
import { apiClient } from '../api/client';
import { localState, setBranch } from '../bridge/commands';
import type { LocalState } from '../bridge/records';
import { HEARTBEAT_KEY, REFRESH_INTERVAL_MS } from '../catalog/queries';
import { LAUNCHER_VERSION } from '../settings';

export function machineHeartbeat(branchId: string, state: LocalState) {
  const { specs } = state;
  return {
    customerCompanyBranchId: branchId,
    machineId: state.machineId,
    launcherVersion: LAUNCHER_VERSION,
    os: specs.os,
    osVersion: specs.osVersion,
    arch: specs.arch,
    cpuCores: specs.cpuCores,
    memoryMb: specs.memoryMb,
    diskFreeMb: specs.diskFreeMb,
    installedApps: state.installed,
  };
}

async function beat(branchId: string): Promise<null> {
  try {
    await setBranch(branchId);
    const state = await localState();
    await apiClient('/me/machines/heartbeat', { method: 'POST', body: machineHeartbeat(branchId, state) });
  } catch {
    // The next interval tries again.
  }
  return null;
}

export function useHeartbeatDuty(branchId: string): void {
  useQuery({
    queryKey: [HEARTBEAT_KEY, branchId],
    queryFn: () => beat(branchId),
    enabled: branchId !== '',
    refetchInterval: REFRESH_INTERVAL_MS,
    refetchIntervalInBackground: true,
    staleTime: REFRESH_INTERVAL_MS,
    // Every 30 min from the moment the section showed, and on a refresh; never on focus.
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
}
