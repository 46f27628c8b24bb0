// The error of a cloud call that got an answer outside 2xx, or "sessão expirada".
export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;

  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

// What a failed cloud call hands to the error reporting.
export interface ApiFailure {
  method: string;
  path: string;
  status: number;
  code?: string | null;
}
