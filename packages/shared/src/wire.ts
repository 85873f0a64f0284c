// Shapes of answers the service sends and the client reads, declared once for both sides (the
// front end and the local service).

/** Response envelope of every answer of the service. */
export interface ApiEnvelope<T = unknown> {
  code: number;
  message: string;
  data: T;
  traceId?: string;
}

/** A member's profile as the service answers it (sign-in, profile update). */
export interface MemberProfile {
  id: string | number;
  username: string;
  nickname: string;
  email: string;
  gender: number;
  birthday: string;
  region: string;
  avatar: string;
  role: string;
}

/** A recharge order as the service lists it to its member. */
export interface RechargeOrder {
  orderId: string;
  credits: number;
  bonus: number;
  amount: number;
  payChannel: string;
  status: string;
  createdAt: string;
  invoiced: boolean;
}
