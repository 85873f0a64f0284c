// The cloud client: API base, error model, signing and request functions.

export * from './buildSettings';
export * from './base';
export * from './errors';
export * from './http';
export * from './signing';
export * from './client';
export type { ApiErrorUi, ToastOptions, ToastType } from './errorUi';
