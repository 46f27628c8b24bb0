export const RUNNING_VERSION: string;
export const NEWER_VERSION: string;
export const LATER_VERSION: string;
export const NEXT_PATCH_VERSION: string;
export const OLDER_VERSION: string;
