// The stored shape of a chapter's story bible: its characters, scenes and one visual style.
export type BibleRole = 'lead' | 'support';
export type BibleGender = 'male' | 'female';

export interface BibleCharacter {
  name: string;
  role: BibleRole;
  /** The look description, face first. */
  style: string;
  gender?: BibleGender;
  /** The linked library character. */
  characterId?: string;
  locked?: true;
}

export interface BibleScene {
  name: string;
  desc: string;
  /** Chapter labels such as "第1章". */
  usedIn: string[];
  /** The linked library picture. */
  assetId?: string;
}

export interface BibleStyle {
  look: string;
  palette: string;
  suffix: string;
  genre?: string;
  era?: string;
  /** The user's own style text; when present it stands in for look, palette and suffix. */
  brief?: string;
}

export interface Bible {
  characters: BibleCharacter[];
  scenes: BibleScene[];
  style: BibleStyle;
}
