// The service's side of the handshake: its P-256 server key, kept in the state folder so that a
// client that pinned it keeps trusting it, and POST /api/v1/handshake, which agrees a session key
// with a client (ECDH, then HKDF over the key id) and proves it holds the server key.

import { createECDH, createHash, createHmac, hkdfSync, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { HANDSHAKE_PROTO, HKDF_INFO_LABEL, PROOF_TAG } from '@quorix/shared/buildSettings';
import { fail, ok, type Reply, type SessionKey } from './kit.js';
import { readOwnFile, StateRefused, writeOwnFile } from './ownFiles.js';

export interface ServerKey {
  privateKey: Buffer;
  pub: string;
}

function b64url(buf: Buffer): string {
  return buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromB64url(text: string): Buffer | null {
  if (!/^[A-Za-z0-9_-]+$/.test(text)) return null;
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

export function generateServerKey(): ServerKey {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  return { privateKey: ecdh.getPrivateKey(), pub: b64url(ecdh.getPublicKey(null, 'uncompressed')) };
}

export function saveServerKey(dir: string, key: ServerKey): void {
  writeOwnFile(
    join(dir, 'server-key.json'),
    // The key is a 32-byte number: one key in 256 starts with a zero byte, which the engine leaves
    // out, and the reading would then take the file for no key and make a new one.
    JSON.stringify({
      curve: 'prime256v1',
      privateKey: key.privateKey.toString('hex').padStart(64, '0'),
      pub: key.pub,
    }),
  );
}

export function loadOrCreateServerKey(dir: string): ServerKey {
  try {
    const j = JSON.parse(readOwnFile(join(dir, 'server-key.json'), 4096) ?? '{}') as { privateKey?: string };
    if (typeof j.privateKey === 'string' && /^[0-9a-f]{64}$/.test(j.privateKey)) {
      const ecdh = createECDH('prime256v1');
      ecdh.setPrivateKey(Buffer.from(j.privateKey, 'hex'));
      return { privateKey: ecdh.getPrivateKey(), pub: b64url(ecdh.getPublicKey(null, 'uncompressed')) };
    }
  } catch (e) {
    // None yet, or not one (a new key is made); a file not this user's own is not replaced.
    if (e instanceof StateRefused) throw e;
  }
  const key = generateServerKey();
  saveServerKey(dir, key);
  return key;
}

export function fingerprintOf(pub: string): string {
  return createHash('sha256').update(pub, 'utf8').digest('hex').slice(0, 16);
}

/** What a handshake reads and adds to: the server key, the lifetime of new keys and the sessions. */
export interface HandshakeState {
  readonly serverKey: ServerKey;
  readonly keyTtlSec: number;
  readonly sessions: Map<string, SessionKey>;
  nowSec(): number;
}

/** Answers POST /api/v1/handshake: a new session key for the client's public key and nonce. */
export function handshake(body: unknown, state: HandshakeState): Reply {
  const { serverKey } = state;
  const b = (body ?? {}) as Record<string, unknown>;
  if (b.proto !== HANDSHAKE_PROTO) return fail(4000, '不支持的握手协议版本', 400);
  const clientPub = typeof b.clientPub === 'string' ? b.clientPub : '';
  const clientNonce = typeof b.clientNonce === 'string' ? b.clientNonce : '';
  const point = fromB64url(clientPub);
  if (!point || point.length !== 65 || point[0] !== 4 || !/^[0-9a-f]{48}$/.test(clientNonce)) {
    return fail(4000, 'clientPub 或 clientNonce 格式错误', 400);
  }
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(serverKey.privateKey);
  let shared: Buffer;
  try {
    shared = ecdh.computeSecret(point);
  } catch {
    return fail(4000, 'clientPub 不是有效的 P-256 公钥', 400);
  }
  const keyId = 'k_' + randomBytes(12).toString('hex');
  const secret = Buffer.from(
    hkdfSync('sha256', shared, Buffer.from(keyId, 'utf8'), Buffer.from(HKDF_INFO_LABEL, 'utf8'), 32),
  ).toString('hex');
  const expireAt = state.nowSec() + state.keyTtlSec;
  state.sessions.set(keyId, { keyId, secret, expireAt });
  const proof = createHmac('sha256', Buffer.from(secret, 'utf8'))
    .update([PROOF_TAG, keyId, clientPub, serverKey.pub, clientNonce].join('\n'), 'utf8')
    .digest('hex');
  return ok({ proto: HANDSHAKE_PROTO, keyId, serverPub: serverKey.pub, expireAt, proof });
}
