// The start-up hooks the root component takes from the data stores.
export { syncBibles } from '@/stores/bibles';
