// The off-peak price quote and the administrators' pricing monitor.
export { getOffPeakQuote, getPricingMonitor, type OffPeakQuote, type PricingMonitor } from './studio';
